// The Alerts page against the real service with a real engine alarm: the service resumes a late
// learning state from its database, busy child processes load the CPUs this test may use, and
// the page shows the engine's alarm and the alerts row it wrote as one card with its English
// explanation, switches it to Greek and sends "This was a false alarm" to the service.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import {makeTarget, launchBrowser, openPage, screenshot, until} from './harness.mjs';

const SERVICE = process.env.KORVALIS_UI_TARGET === 'service';
// The stored learning state: the last phase, two samples short of a multiple of 20, so the
// engine's periodic analyses run about 100 s after the start, just after its 90 s start-up grace,
// and again 20 samples later. A saturation is sustained once saturated readings span the
// decision's window, so the second analysis is the first that can raise the alarm.
const RESUMED_SAMPLES = 17502;
const ORDINARY_SAMPLES = 6;
const ALARM_DEADLINE_MS = 300000;
const LOAD_LIFETIME_MS = 330000;

let target;
let browser;
let restartedAt = 0;
const load = [];

async function getJson(route) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 5000);
  try {
    const res = await fetch(`${target.url}${route}`, {signal: ctrl.signal});
    return await res.json();
  } finally {
    clearTimeout(timer);
  }
}

// Busy children, one per CPU this process may use, each ending by itself after LOAD_LIFETIME_MS.
function startLoad() {
  const busy = `const end = Date.now() + ${LOAD_LIFETIME_MS}; while (Date.now() < end) {}`;
  for (let i = 0; i < os.availableParallelism(); i++) {
    load.push(spawn(process.execPath, ['-e', busy], {stdio: 'ignore'}));
  }
}

function stopLoad() {
  for (const child of load.splice(0)) if (child.exitCode === null) child.kill('SIGKILL');
}

// Busy and total clock ticks of the machine so far (the "cpu" line of /proc/stat).
function cpuTicks() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  const total = f.reduce((a, b) => a + b, 0);
  return {busy: total - f[3] - f[4], total};
}

before(async () => {
  if (!SERVICE) return;
  target = makeTarget();
  await target.start();
  // The learning state the first start left is replaced by a late one, as a machine that has been
  // learning for a day would have it.
  await target.restart({}, async () => {
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', target.dbPath,
      'DELETE FROM che_learning_progress; INSERT INTO che_learning_progress (phase_number, phase_name, ' +
      'samples_collected, samples_required, last_lstm_training_sample) VALUES ' +
      `(4, 'Continuous Refinement', ${RESUMED_SAMPLES}, 20000, 0);`]);
    restartedAt = Date.now();
  });
  browser = await launchBrowser();
});

after(async () => {
  stopLoad();
  if (browser) await browser.close();
  if (target) await target.stop();
});

// Busy loops on only some of the machine's CPUs cannot bring its overall CPU figure to saturation.
const PINNED = os.availableParallelism() < os.cpus().length
  ? `this test may run on ${os.availableParallelism()} of ${os.cpus().length} CPUs, so its load cannot saturate the machine`
  : false;

test('a real engine alarm is explained in English and Greek and takes "This was a false alarm"', {skip: !SERVICE || PINNED}, async (t) => {
  // The service answers before its engine has restored the stored state.
  await until('the engine to resume the stored learning state', async () => (await getJson('/api/che/status')).phaseNumber === 4,
    {timeout: 60000});
  await until('the engine to take a few ordinary samples', async () =>
    (await getJson('/api/che/statistics')).totalSamplesProcessed >= RESUMED_SAMPLES + ORDINARY_SAMPLES, {timeout: 60000});
  const quiet = await getJson('/api/che/decision-records');
  assert.deepEqual([...quiet.alarms, ...quiet.earlyWarnings], []);

  startLoad();
  // While waiting, the machine's busy share in each second, as the engine's CPU figure sees it.
  const busy = [];
  let last = cpuTicks();
  const sampler = setInterval(() => {
    const now = cpuTicks();
    busy.push((100 * (now.busy - last.busy)) / Math.max(now.total - last.total, 1));
    last = now;
  }, 1000);
  let alarm;
  try {
    // The bottleneck record; a counted excursion of the CPU figure may be raised beside it.
    alarm = await until('the engine to raise a CPU bottleneck alarm', async () => {
      const d = await getJson('/api/che/decision-records');
      return [...d.alarms, ...d.earlyWarnings].find((r) => r.componentType === 'CPU' &&
        r.source === 'CHE_BottleneckAnalyzer');
    },
    {timeout: Math.max(ALARM_DEADLINE_MS - (Date.now() - restartedAt), 1000), interval: 500});
  } catch (e) {
    // Pinned to a few of the machine's CPUs, the children may leave it below the engine's
    // saturation mark (98 % of 85 %); only a machine kept busy throughout says something.
    const saturated = busy.filter((b) => b >= 85).length;
    if (saturated < 0.9 * busy.length || busy.length === 0) {
      t.skip(`the load kept the machine's CPU at 85 % or more in only ${saturated} of ${busy.length} seconds`);
      return;
    }
    throw new Error(`${e.message}; busy % per second: ${busy.map((b) => b.toFixed(0)).join(' ')}`);
  } finally {
    clearInterval(sampler);
  }

  const page = await openPage(browser);
  try {
    await page.goto(`${target.url}/?visit=alerts#/alerts`, {waitUntil: 'domcontentloaded'});
    const record = `[data-record-id="${alarm.id}"]`;
    await page.waitForSelector(record, {timeout: 20000});
    const text = () => page.$eval(record, (e) => e.innerText);
    assert.equal(await page.$eval(record, (e) => e.getAttribute('data-tier')), alarm.tier);
    assert.match(await text(), alarm.tier === 'alarm' ? /^alarm/i : /^early warning/i);
    assert.match(await text(), /CPU bottleneck/);
    assert.match(await text(), /Effect: CPU cpu_usage is \d+(\.\d+)? % \(threshold ~85\.00 %\)/);
    assert.match(await text(), /Possible solution: /);
    assert.doesNotMatch(await text(), /Αποτέλεσμα/);
    // The alerts row the record wrote is the same card, with its own actions: one event, one card.
    await page.waitForSelector(`${record}[data-alert-id="${alarm.id}"]`, {timeout: 20000});
    assert.equal((await page.$$(`[data-alert-id="${alarm.id}"]`)).length, 1);
    assert.notEqual(await page.$(`${record} button[data-action="acknowledge"]`), null);
    assert.match(await text(), /Newest reading\s+\d+(\.\d+)? % at /);
    await screenshot(page, 'alerts-live-alarm');

    // Under that load the bottleneck text describes a busy machine, never an idle one.
    const bottleneck = await getJson('/api/bottleneck');
    for (const b of bottleneck.bottlenecks || []) assert.doesNotMatch(String(b.recommendation), /idle/i, JSON.stringify(b));
    // A CPU prediction on the Learning page defers to the alarm instead of "no action needed".
    const predictions = await getJson('/api/health-predictions');
    if ((predictions.predictions || []).some((p) => p.componentType === 'CPU')) {
      await page.goto(`${target.url}/?visit=learning#/learning`, {waitUntil: 'domcontentloaded'});
      await page.waitForSelector(`[data-predictions] [data-defers-to]`, {timeout: 30000});
      const row = await page.$eval('[data-predictions] [data-defers-to]', (e) => e.closest('tr').innerText);
      assert.doesNotMatch(row, /No action needed/);
      await screenshot(page, 'learning-live-alarm');
      await page.goto(`${target.url}/?visit=alerts2#/alerts`, {waitUntil: 'domcontentloaded'});
      await page.waitForSelector(record, {timeout: 20000});
    }

    await page.click(`${record} button[data-action="language"]`);
    await until('the Greek explanation', async () => /Αποτέλεσμα: CPU cpu_usage είναι/.test(await text()));
    assert.match(await text(), /Πιθανή λύση: /);
    assert.doesNotMatch(await text(), /Effect: /);
    await screenshot(page, 'alerts-live-alarm-greek');

    await page.click(`${record} button[data-action="false-alarm"]`);
    await until('the feedback to be taken', async () => /Thank you: the engine learns from this\./.test(await text()));
    assert.equal((await getJson('/api/che/v2/feedback')).totalFeedback, 1);
    // The verdict trains the engine; the alert stays with the user.
    assert.ok((await getJson('/api/alerts')).alerts.some((a) => a.id === alarm.id));
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
    stopLoad();
  }
  // The verdict is stored as a false positive (type 0) for that alarm.
  const sql = `SELECT feedback_type FROM feedback_learning WHERE alert_id = '${alarm.id.replace(/[^0-9a-f-]/g, '')}';`;
  await until('the verdict to be stored', () =>
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', target.dbPath, sql]).toString().trim() === '0');
});
