// Browser tests of the web UI: headless Chromium through puppeteer-core against the server
// chosen in harness.mjs (the stub server by default).

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {makeTarget, makeServiceTarget, launchBrowser, openPage, screenshot, until} from './harness.mjs';

const PAGES = ['dashboard', 'cpu', 'gpu', 'memory', 'storage', 'network', 'motherboard', 'processes', 'hardware', 'alerts',
  'learning', 'settings', 'updates'];
const LOOKS = {
  'laptop-light': {},
  'laptop-dark': {dark: true},
  'phone-light': {width: 390, height: 844, mobile: true},
  'phone-dark': {width: 390, height: 844, mobile: true, dark: true},
};

let target;
let browser;

before(async () => {
  target = makeTarget();
  await target.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (target) await target.stop();
});

const attr = (page, sel, name) => page.$eval(sel, (e, n) => e.getAttribute(n), name);
const frames = async (page) => Number(await attr(page, '#stream-status', 'data-frames'));

// The page is drawn and no section still waits for data.
async function ready(page, id) {
  await page.waitForSelector(`.page-body[data-page="${id}"]`, {timeout: 20000});
  await until(`page ${id} to fill in`, () => page.evaluate(() => {
    const body = document.querySelector('#page');
    return body && !/waiting for data|checking the update feed/.test(body.innerText);
  }), {timeout: 30000});
}

async function open(page, id) {
  // A query string of its own makes every visit a full page load.
  await page.goto(`${target.url}/?visit=${id}#/${id}`, {waitUntil: 'domcontentloaded'});
  await ready(page, id);
}

// The service serves a UI folder only when its index.html refers to at least two files under
// /assets/ and every one of them exists (a reference ends at a quote, "?" or a space).
test('the built bundle passes the service\'s UI-folder check', {skip: !process.env.KORVALIS_UI_DIR}, () => {
  const dir = process.env.KORVALIS_UI_DIR;
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/\/assets\/([^"'? ]*)/g)].map((m) => m[1]).filter(Boolean);
  assert.ok(refs.length >= 2, `only ${refs.length} asset references`);
  for (const r of refs) assert.ok(fs.existsSync(path.join(dir, 'assets', r)), `missing assets/${r}`);
  assert.ok(fs.existsSync(path.join(dir, 'assets', 'vendor', 'uPlot.esm.js')), 'the chart library is missing');
});

test('every page loads without console errors and is screenshotted in both themes and widths', async () => {
  const page = await openPage(browser, LOOKS['laptop-light']);
  try {
    if (target.canAddAlert) await target.addAlert({title: 'Fan speed dropped', severity: 'critical'});
    for (const id of PAGES) {
      await open(page, id);
      assert.equal(await page.$eval('#page', (e) => e.textContent.includes('[object')), false, `${id} shows raw objects`);
      await screenshot(page, `laptop-light-${id}`);
    }
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
  for (const [look, opts] of Object.entries(LOOKS)) {
    if (look === 'laptop-light') continue;
    const p = await openPage(browser, opts);
    try {
      await open(p, 'dashboard');
      for (const id of PAGES) {
        await p.evaluate((h) => {
          location.hash = h;
        }, `#/${id}`);
        await ready(p, id);
        if (opts.mobile) {
          const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 1, `${id} is ${overflow}px wider than a ${opts.width}px screen`);
          const nav = await p.$eval('#nav', (e) => e.getBoundingClientRect().height);
          assert.ok(nav < 80, `the page bar of ${id} is ${nav}px high`);
        }
        await screenshot(p, `${look}-${id}`);
      }
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  }
});

test('the dashboard receives stream frames and its charts grow', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'dashboard');
    await page.waitForSelector('[data-chart="cpuLoad"] canvas', {timeout: 20000});
    const f0 = await frames(page);
    const p0 = Number(await attr(page, '[data-chart="cpuLoad"]', 'data-points'));
    await until('three more stream frames', async () => (await frames(page)) >= f0 + 3, {timeout: 30000});
    await until('the CPU chart to grow', async () => Number(await attr(page, '[data-chart="cpuLoad"]', 'data-points')) >= p0 + 3);
    assert.ok(Number(await attr(page, '[data-chart="ramLoad"]', 'data-points')) >= 3);
    assert.equal(await attr(page, '#stream-status', 'data-state'), 'live');
    assert.match(await page.$eval('#page', (e) => e.innerText), /load/i);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// The charts open with the service's kept history of their window, then go on live.
test('a chart opens with the kept history of its window', async () => {
  // The kept snapshots that have a CPU load (a real service keeps one every few seconds).
  const kept = async () => {
    const r = await fetch(`${target.url}/api/telemetry/history?seconds=300`);
    assert.equal(r.status, 200);
    const doc = await r.json();
    return doc.snapshots.filter((s) => s.cpu && typeof s.cpu.utilizationPercent === 'number');
  };
  const KEPT = 8;
  const history = await until(`${KEPT} kept snapshots`, async () => {
    const list = await kept();
    return list.length >= KEPT ? list : null;
  }, {timeout: 120000, interval: 1000});
  const oldest = Date.parse(history[0].timestamp) / 1000;
  const page = await openPage(browser);
  try {
    await open(page, 'cpu');
    const opened = Date.now() / 1000;
    const chart = '[data-chart="cpuLoad"]';
    await until('the kept points on the chart', async () => Number(await attr(page, chart, 'data-points')) >= KEPT);
    const live = await frames(page);
    const points = Number(await attr(page, chart, 'data-points'));
    const since = Number(await attr(page, chart, 'data-since'));
    // One point a live frame, and the kept ones before them (the oldest may have left the window).
    assert.ok(points >= live + KEPT - 1, `${points} points with ${live} live frames`);
    // It reaches back to the oldest kept snapshot, or to the start of the window when the page
    // asked (the window slid on since the test read the history).
    const from = Math.max(oldest, opened - 300);
    assert.ok(since <= from + 5, `chart from ${since}, history from ${from}`);
    assert.ok(since >= Date.now() / 1000 - 301, `chart from ${since}: older than its window`);
    // And goes on live.
    await until('a live point after the kept ones', async () => Number(await attr(page, chart, 'data-points')) > points,
      {timeout: 30000});
    await screenshot(page, 'cpu-chart-with-history');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('switching the process view changes the list and the service view', async () => {
  const page = await openPage(browser);
  const names = () => page.$$eval('table.processes tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
  try {
    await open(page, 'processes');
    await page.waitForSelector('table.processes[data-kind="cpu"]', {timeout: 20000});
    const cpu = await names();
    assert.ok(cpu.length > 0, 'the CPU view lists processes');
    const viewPosted = page.waitForRequest((r) => r.url().endsWith('/api/set-view') && /"memory"/.test(r.postData() || ''), {timeout: 10000});
    await page.click('button[data-kind="memory"]');
    await viewPosted;
    await page.waitForSelector('table.processes[data-kind="memory"]', {timeout: 20000});
    assert.equal(await page.$eval('button[data-kind="memory"]', (b) => b.getAttribute('aria-selected')), 'true');
    assert.equal(await page.$eval('table.processes th:nth-child(3)', (th) => th.textContent), 'Memory');
    const memory = await names();
    assert.notDeepEqual(memory, cpu);
    if (target.kind === 'stub') assert.equal(target.stub.view, 'memory');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('an alert appears, can be acknowledged, suppressed and dismissed', {skip: !target_canAddAlert()}, async () => {
  const page = await openPage(browser);
  try {
    const stamp = Date.now().toString(36);
    const first = await target.addAlert({title: `Test alert ${stamp}`, severity: 'warning'});
    const second = await target.addAlert({title: `Second alert ${stamp}`, severity: 'critical'});
    await open(page, 'alerts');
    const card = (id) => `[data-alert-id="${id}"]`;
    await page.waitForSelector(card(first), {timeout: 20000});
    assert.match(await page.$eval(card(first), (e) => e.innerText), new RegExp(`Test alert ${stamp}`));
    await page.click(`${card(first)} button[data-action="acknowledge"]`);
    await page.waitForSelector(`${card(first)}[data-status="acknowledged"]`, {timeout: 20000});
    assert.equal(await page.$(`${card(first)} button[data-action="acknowledge"]`), null);
    await page.waitForSelector(card(second), {timeout: 20000});
    await page.click(`${card(second)} button[data-action="suppress"]`);
    await until('the suppressed alert to leave the list', async () => (await page.$(card(second))) === null);
    await page.click(`${card(first)} button[data-action="dismiss"]`);
    await until('the dismissed alert to leave the list', async () => (await page.$(card(first))) === null);
    await screenshot(page, 'alerts-after-actions');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('the Memory page shows swap apart from the commit charge', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'memory');
    const text = await page.$eval('#page', (e) => e.innerText);
    assert.match(text, /Swap used/i);
    assert.match(text, /1\.5 GiB of 8 GiB/);
    // The kernel's charge past its limit, not the page-file figure that stops at the limit.
    assert.match(text, /27\.2 GiB\s*Committed/i);
    assert.match(text, /23\.6 GiB\s*Commit limit/i);
    assert.match(await page.$eval('[data-role="overcommit"]', (e) => e.innerText), /^3\.6 GiB past the commit limit/);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// /proc/meminfo figures in MiB.
function meminfoMb() {
  const out = {};
  for (const line of fs.readFileSync('/proc/meminfo', 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]) / 1024;
  }
  return out;
}

const overcommitMode = () => Number(fs.readFileSync('/proc/sys/vm/overcommit_memory', 'utf8'));
const giB = (text) => {
  const m = /([\d.]+) (MiB|GiB|TiB)/.exec(text);
  return m ? Number(m[1]) * {MiB: 1, GiB: 1024, TiB: 1024 * 1024}[m[2]] : NaN;
};

// A helper process maps private writable memory it never touches: the kernel counts it in
// Committed_AS without using any RAM. Under strict overcommit (mode 2) that cannot pass the limit
// and would take the commit others need, so the test is skipped there.
test('the Memory page shows Committed_AS past the commit limit while a process commits beyond it',
  {skip: target_kind() !== 'service' || overcommitMode() === 2}, async () => {
    const before = meminfoMb();
    const needMb = Math.ceil(before.CommitLimit - before.Committed_AS + 2048);
    const chunkMb = 512;
    const script = [
      'import mmap, sys',
      `maps = [mmap.mmap(-1, ${chunkMb} << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ | mmap.PROT_WRITE)`,
      `        for _ in range(${Math.ceil(needMb / chunkMb)})]`,
      'print("mapped", flush=True)',
      'sys.stdin.read()',
    ].join('\n');
    const child = spawn('python3', ['-c', script], {stdio: ['pipe', 'pipe', 'inherit']});
    const page = await openPage(browser);
    try {
      await new Promise((resolve, reject) => {
        child.stdout.once('data', resolve);
        child.once('exit', (code) => reject(new Error(`the committing process ended first (${code})`)));
      });
      const now = meminfoMb();
      assert.ok(now.Committed_AS > now.CommitLimit, `Committed_AS ${now.Committed_AS} MiB stays under CommitLimit ${now.CommitLimit} MiB`);
      await open(page, 'memory');
      await until('the charge past the limit', () => page.$('[data-commit="over"]'), {timeout: 30000});
      const stats = await page.$eval('[data-commit]', (e) => Object.fromEntries([...e.querySelectorAll('.stat')]
        .map((s) => [s.querySelector('.k').textContent, s.querySelector('.v').textContent])));
      const committed = giB(stats.Committed);
      const limit = giB(stats['Commit limit']);
      const later = meminfoMb();
      // Other processes (compilers on a shared machine) move the charge between the reads
      // around the page's sample: its figure lies between them, with room for that movement.
      const lo = Math.min(now.Committed_AS, later.Committed_AS) - 512;
      const hi = Math.max(now.Committed_AS, later.Committed_AS) + 512;
      assert.ok(committed >= lo && committed <= hi, `Committed ${committed} MiB, kernel ${lo}-${hi} MiB`);
      assert.ok(Math.abs(limit - later.CommitLimit) <= 52, `Commit limit ${limit} MiB, kernel ${later.CommitLimit} MiB`);
      assert.ok(committed > limit);
      await screenshot(page, 'memory-overcommitted');
      assert.deepEqual(page.problems, []);
    } finally {
      child.stdin.end();
      child.kill();
      await page.close();
    }
  });

// The kept history carries the memory figures of the live frame, as /proc/meminfo gives them
// (they once read 0), and leaves out what it does not keep instead of writing 0.
test('the kept history carries the memory total, use and commit limit that /proc/meminfo gives', {skip: target_kind() !== 'service'}, async () => {
  const latest = await until('a kept snapshot with the memory total', async () => {
    const doc = await (await fetch(`${target.url}/api/telemetry/history?seconds=120`)).json();
    const list = doc.snapshots.filter((x) => x.ram && typeof x.ram.totalMb === 'number');
    return list.length ? {doc, snap: list[list.length - 1]} : null;
  }, {timeout: 120000, interval: 1000});
  const kernel = meminfoMb();
  const {ram} = latest.snap;
  // Totals do not move; MiB rounded down or to nearest.
  assert.ok(Math.abs(ram.totalMb - kernel.MemTotal) <= 1, `totalMb ${ram.totalMb}, MemTotal ${kernel.MemTotal} MiB`);
  assert.ok(Math.abs(ram.commitLimitMb - kernel.CommitLimit) <= 1, `commitLimitMb ${ram.commitLimitMb}, CommitLimit ${kernel.CommitLimit} MiB`);
  // Use moves with the machine (a shared build machine): within a tenth of the memory.
  const used = kernel.MemTotal - kernel.MemAvailable;
  assert.ok(ram.usedMb > 0 && Math.abs(ram.usedMb - used) <= kernel.MemTotal / 10, `usedMb ${ram.usedMb}, MemTotal - MemAvailable ${used} MiB`);
  for (const snap of latest.doc.snapshots) {
    for (const [section, members] of Object.entries({ram: ['totalMb', 'usedMb', 'commitLimitMb'], cpu: ['temperatureCelsius']})) {
      for (const m of members) assert.notEqual(snap[section] && snap[section][m], 0, `${section}.${m} is 0 at ${snap.timestamp}`);
    }
  }
  assert.ok(latest.doc.kept.ram.includes('commitLimitMb'));
  assert.ok(!('swapTotalMb' in ram), 'swap is not kept, so it is not shown as 0');
});

test('a settings change round-trips to korvalis.conf', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'settings');
    await page.waitForSelector('#setting-CPU_TEMP_THRESHOLD', {timeout: 20000});
    await page.$eval('#setting-CPU_TEMP_THRESHOLD', (e) => {
      e.value = '91';
    });
    await page.select('#setting-TEMP_UNIT', 'f');
    await page.click('form.settings button[type="submit"]');
    await page.waitForSelector('.banner[data-saved*="CPU_TEMP_THRESHOLD"]', {timeout: 20000});
    // The saved settings by the labels the form shows, not by their keys in the file.
    const saved = await page.$eval('.banner[data-saved]', (e) => e.innerText);
    assert.equal(saved, 'Saved: Temperature unit, CPU temperature limit (°C).');
    if (target.canReadSettingsFile) {
      await until('korvalis.conf to hold the new values', () => {
        const text = fs.readFileSync(target.confPath, 'utf8');
        return /^CPU_TEMP_THRESHOLD=91$/m.test(text) && /^TEMP_UNIT=f$/m.test(text);
      });
    }
    await open(page, 'settings');
    assert.equal(await page.$eval('#setting-CPU_TEMP_THRESHOLD', (e) => e.value), '91');
    assert.equal(await page.$eval('#setting-TEMP_UNIT', (e) => e.value), 'f');
    await open(page, 'dashboard');
    // A machine without temperature sensors shows none in either unit.
    const f0 = await frames(page);
    await until('two stream frames', async () => (await frames(page)) >= f0 + 2, {timeout: 30000});
    if (target.kind === 'stub' || (await page.$eval('#page', (e) => e.innerText.includes('°')))) {
      await until('temperatures in °F', () => page.$eval('#page', (e) => e.innerText.includes('°F')));
    }
    await open(page, 'settings');
    await page.$eval('#setting-CPU_TEMP_THRESHOLD', (e) => {
      e.value = '80';
    });
    await page.select('#setting-TEMP_UNIT', 'c');
    await page.click('form.settings button[type="submit"]');
    await page.waitForSelector('.banner[data-saved*="TEMP_UNIT"]', {timeout: 20000});
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('a button the service refuses to a user who is not an administrator says why', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  const reason = 'user nobody (uid 65534) is not root, not the service\'s own user and not a member of group \'sudo\'';
  target.stub.refusal = reason;
  try {
    // The settings say at once that this viewer may not change them, and why.
    await open(page, 'settings');
    await page.waitForSelector('form.settings[data-readonly="true"]', {timeout: 20000});
    const banner = await page.$eval('[data-role="access"]', (e) => e.innerText);
    assert.match(banner, /^Read-only\./);
    assert.ok(banner.includes(reason.slice(1)), banner);
    assert.match(banner, /administrators group \(sudo\)/);
    assert.equal(await page.$eval('#setting-CPU_TEMP_THRESHOLD', (e) => e.matches(':disabled')), true);
    assert.equal(await page.$eval('form.settings button[type="submit"]', (b) => b.hidden), true);
    await screenshot(page, 'settings-read-only');

    // Alert actions, the verdicts on the engine's findings and update checks: disabled from the
    // start, each saying why (the verdicts once answered 403 only after a click).
    await target.addAlert({title: 'Alert a viewer may only read', severity: 'warning'});
    for (const [id, actions, what] of [
      ['alerts', ['acknowledge', 'suppress', 'dismiss', 'false-alarm', 'was-right'],
        /^Read-only\. .*Acknowledging, suppressing or dismissing an alert, or telling the engine whether it was right, needs root/],
      ['updates', ['check'], /^Read-only\. .*Checking for and installing updates needs root/],
    ]) {
      await open(page, id);
      await page.waitForSelector('[data-role="access"] [data-readonly]', {timeout: 20000});
      const note = await page.$eval('[data-role="access"]', (e) => e.innerText);
      assert.match(note, what);
      assert.ok(note.includes(reason.slice(1)), note);
      await until(`the ${id} page's controls`, () => page.$(`button[data-action="${actions[0]}"]`));
      const buttons = await page.$$eval(actions.map((a) => `button[data-action="${a}"]`).join(','),
        (list) => list.map((b) => ({action: b.dataset.action, disabled: b.disabled, title: b.title})));
      for (const a of actions) assert.ok(buttons.some((b) => b.action === a), `${id}: no ${a} button`);
      for (const b of buttons) {
        assert.equal(b.disabled, true, `${id}: ${b.action} is enabled`);
        assert.ok(b.title.includes('uid 65534'), b.title);
      }
      await screenshot(page, `${id}-read-only`);
    }

    // The Storage page's drive re-read: disabled, its reason beside it, nothing posted.
    const reread = 'button[data-action="reread-drives"]';
    const rereads = target.stub.diskRereads || 0;
    await open(page, 'storage');
    await until('the drive button disabled', () => page.$eval(reread, (b) => b.disabled));
    assert.ok((await page.$eval(reread, (b) => b.title)).includes('uid 65534'));
    assert.match(await page.$eval('[data-role="reread-result"]', (e) => e.innerText), /^Only administrators may do this: user nobody \(uid 65534\)/);
    await page.click(reread);
    assert.equal(target.stub.diskRereads || 0, rereads);
    await screenshot(page, 'refused-not-administrator');
  } finally {
    target.stub.refusal = null;
    await page.close();
  }
});

test('the Storage page\'s drive button says what it does, posts and reports what it found', async () => {
  const page = await openPage(browser);
  const button = 'button[data-action="reread-drives"]';
  const result = () => page.$eval('[data-role="reread-result"]', (e) => e.textContent);
  try {
    await open(page, 'storage');
    await page.waitForSelector(button, {timeout: 20000});
    assert.equal(await page.$eval(button, (b) => b.textContent), 'Look for new or removed drives');
    assert.match(await page.$eval(button, (b) => b.title), /Throughput figures are not affected/);
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/refresh-disks') && r.method() === 'POST', {timeout: 10000});
    await page.click(button);
    await posted;
    await until('the answer', async () => /^Drives re-read: \d+ volumes? found$/.test(await result()));
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// One reading of what the engine found: the Learning page lists the findings that ended as the
// Alerts page does, instead of "Nothing unusual found yet" beside them.
test('the Learning page lists the findings of this run that ended, as the Alerts page does', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  const findings = () => page.$eval('[data-section="findings"]', (e) => e.innerText);
  const ended = '[data-record-id="b7e1c2d4-0000"]';
  try {
    for (const onlyEnded of [true, false]) {
      target.setProfile({onlyEnded});
      await open(page, 'learning');
      await until('the findings', () => page.$(`[data-section="findings"] ${ended}`));
      const text = await findings();
      assert.doesNotMatch(text, /Nothing unusual found yet/);
      assert.match(text, /Ended in this run/);
      assert.match(text, /early warning, ended\s+Memory use far above its usual level/i);
      assert.match(text, /Ended \d\d\/\d\d\/\d{4} [\d:]+: the reading came back within its normal and stayed there\./);
      assert.equal(await attr(page, `[data-section="findings"] ${ended}`, 'data-ended'), 'back_to_normal');
      if (onlyEnded) {
        assert.match(text, /^Nothing unusual now\./);
        await screenshot(page, 'learning-ended-findings');
      } else {
        assert.notEqual(await page.$('[data-section="findings"] [data-record-id="b7e1c2d4-0001"]'), null);
        assert.equal(await page.$('[data-role="none-active"]'), null);
      }
      // The same finding, ended, on the Alerts page.
      await open(page, 'alerts');
      await page.waitForSelector(ended, {timeout: 20000});
      assert.equal(await attr(page, ended, 'data-ended'), 'back_to_normal');
    }
    // Why a finding ended, as the page words it: one judged before its normal was known claims
    // no normal it came back to.
    const why = await page.evaluate(async () => {
      const {endedText} = await import('/assets/lib/decisions.js');
      return [['sustained'], ['saturation', 'normal_unknown']].map((reasonCodes) =>
        endedText({resolution: 'back_to_normal', resolvedAtMs: 0, reasonCodes}));
    });
    assert.match(why[0], /: the reading came back within its normal and stayed there\.$/);
    assert.match(why[1], /: the reading came back below its mark and stayed there\.$/);
    assert.deepEqual(page.problems, []);
  } finally {
    target.setProfile({onlyEnded: false});
    await page.close();
  }
});

test('a volume under 1 GiB shows its size and how full it is', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'storage');
    const card = '[data-device="/boot/efi"]';
    await page.waitForSelector(card, {timeout: 20000});
    const shown = await page.$eval(card, (e) => e.innerText);
    assert.match(shown, /64 MiB\s*Used/i);
    assert.match(shown, /0 B\s*Free/i);
    assert.match(shown, /64 MiB\s*Size/i);
    assert.equal(await page.$eval(`${card} [role="meter"]`, (e) => e.getAttribute('aria-valuenow')), '100');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('a missing data source says "not available on this machine"', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  target.setProfile({gpu: false, board: false});
  try {
    await open(page, 'gpu');
    await until('the GPU page to say so', () => page.$eval('#page', (e) => e.innerText.includes('GPU: not available on this machine')));
    await open(page, 'motherboard');
    await until('the board page to say so', () => page.$eval('#page', (e) => /not available on this machine/.test(e.innerText)));
    await screenshot(page, 'motherboard-not-available');
    assert.deepEqual(page.problems, []);
  } finally {
    target.setProfile({gpu: true, board: true});
    await page.close();
  }
});

test('a virtual machine\'s pages say what it lacks once, in words', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  target.setProfile({virtual: true, gpu: false, board: false});
  const text = () => page.$eval('#page', (e) => e.innerText);
  try {
    await open(page, 'hardware');
    await page.waitForSelector('[data-component="Motherboard"]', {timeout: 20000});
    let t = await text();
    assert.equal(t.match(/No GPU found/g)?.length, 1, t);
    assert.doesNotMatch(t, /GPU Not Detected|LibreHardwareMonitor|\btrue\b|\bfalse\b|Smbios|Rgb /);
    const board = await page.$eval('[data-component="Motherboard"]', (e) => e.innerText);
    assert.match(board, /RGB lighting control\s+no/);
    // Label first, then its value, as every other row.
    assert.match(board, /BIOS version\s+not reported/);
    assert.match(board, /SMBIOS version\s+not reported/);
    assert.match(board, /Voltage sensors\s+none on this machine/);
    assert.doesNotMatch(board, /Not reported|None on this machine/);
    assert.equal(board.match(/Unknown/g), null, board);
    const cpu = await page.$eval('[data-component="CPU"]', (e) => e.innerText);
    assert.match(cpu, /L3 cache\s+not reported/);
    assert.match(cpu, /Hardware sensors\s+none on this machine/);
    // The socket count from the kernel's topology, though the firmware names no socket type.
    assert.match(cpu, /Sockets\s+1\n/);
    assert.match(cpu, /Socket type\s+not reported/);
    // Data sources named by what provides them here.
    const sources = await page.$eval('.card', (e) => e.innerText);
    assert.match(sources, /hwmon/);
    assert.match(sources, /smartctl/);
    assert.doesNotMatch(t, /Kernel sensor driver|Vendor sensor provider|Advanced sensors|Disk information library/);
    await screenshot(page, 'virtual-hardware');

    await open(page, 'storage');
    await page.waitForSelector('[data-device="/"]', {timeout: 20000});
    assert.equal(await page.$eval('[data-device="/"] [data-smart]', (e) => e.textContent), 'no health data');
    assert.equal(await page.$('[data-device="/"] .sev'), null);
    t = await text();
    assert.doesNotMatch(t, /Warning temperature|Critical temperature|Unknown/);
    await screenshot(page, 'virtual-storage');

    await open(page, 'memory');
    t = await text();
    assert.match(t, /Module details: not available on this machine/);
    assert.doesNotMatch(t, /Unknown/);

    await open(page, 'network');
    await until('the adapters from the stream', () => page.$('[data-adapter="enp0s31f6"]'));
    const counters = await page.$eval('[data-adapter="enp0s31f6"]', (e) => e.innerText);
    // 1,021 and 1,100 bytes: both in the larger one's unit, with the same precision.
    assert.match(counters, /Received\s+1\.0 KiB · 14 packets/);
    assert.match(counters, /Sent\s+1\.1 KiB · 15 packets/);
    assert.equal(await page.$eval('[data-role="throughput"] h2', (e) => e.textContent), 'Throughput of wlp2s0');

    await open(page, 'dashboard');
    await until('the storage share', () => page.$('[data-role="storage-share"]'));
    assert.equal(await page.$eval('[data-role="storage-share"]', (e) => e.textContent), '25.6 % used of / (as df counts it)');
    assert.deepEqual(page.problems, []);
  } finally {
    target.setProfile({virtual: false, gpu: true, board: true});
    await page.close();
  }
});

test('process tables show memory in MiB and network rates in Mbit/s', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'processes');
    await page.waitForSelector('table.processes[data-kind="cpu"]', {timeout: 20000});
    const heads = await page.$$eval('table.processes th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(heads, ['Process', 'PID', 'CPU (% of all CPUs)', 'Memory', 'Disk MiB/s', 'Network Mbit/s']);
    // Memory arrives in MiB: a busy process shows tens of MiB or more, never a fraction of one.
    const memory = await page.$$eval('table.processes tbody tr td:nth-child(4)', (tds) => tds.map((td) => td.textContent));
    const mib = memory.filter((m) => m !== '—').map((m) => {
      const [v, unit] = m.split(' ');
      return Number(v.replace(/,/g, '')) * (unit === 'GiB' ? 1024 : unit === 'TiB' ? 1024 * 1024 : 1);
    });
    assert.ok(mib.length > 0 && Math.max(...mib) >= 10, memory.join(' | '));
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// A disk rate is shown only where the service measured one; a process whose rate it could not
// measure says so in the CPU and memory lists and is not ranked in the disk list.
test('the Processes page shows a disk rate only where one was measured', async () => {
  const page = await openPage(browser);
  const rows = () => page.$$eval('table.processes tbody tr',
    (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.replace(/\s/g, ' '))));
  const heads = () => page.$$eval('table.processes th', (ths) => ths.map((th) => th.textContent));
  const figure = /^(< 0\.01|\d[\d,]*(\.\d+)?)$/;
  try {
    await open(page, 'processes');
    await page.waitForSelector('table.processes[data-kind="cpu"]', {timeout: 20000});
    const shownRows = await rows();
    const col = (await heads()).indexOf('Disk MiB/s');
    assert.ok(col > 1);
    // What the service says of these processes, read beside the page.
    const r = await fetch(`${target.url}/api/processes/cpu?limit=25`);
    assert.equal(r.status, 200);
    const said = new Map((await r.json()).processes.map((p) => [String(p.pid), p]));
    let notMeasured = 0;
    for (const cells of shownRows) {
      const shown = cells[col];
      assert.ok(shown === 'not measured' || figure.test(shown), `${cells[0]}: "${shown}"`);
      if (shown === 'not measured') notMeasured += 1;
      const pid = cells[1].replace(/,/g, '');
      const p = said.get(pid);
      // The stub's processes keep their mark; of the service's, the pseudo-processes have no io file.
      if (p && p.diskMeasured === false && (target.kind === 'stub' || pid === '0' || pid === '4294967295')) {
        assert.equal(shown, 'not measured', `${cells[0]} (${pid})`);
      }
    }
    if (target.kind === 'stub') assert.ok(notMeasured > 0, 'no unmeasured process shown as such');

    await page.click('button[data-kind="disk"]');
    await page.waitForFunction(() => document.querySelector('table.processes[data-kind="disk"], p.empty'),
      {timeout: 20000});
    const table = await page.$('table.processes[data-kind="disk"]');
    if (table) {
      assert.deepEqual(await heads(), ['Process', 'PID', 'Read MiB/s', 'Write MiB/s', 'Disk MiB/s', 'CPU (% of all CPUs)', 'Memory']);
      for (const cells of await rows()) {
        for (const cell of cells.slice(2, 5)) assert.ok(figure.test(cell), `${cells[0]}: "${cell}"`);
        // Listed for moving bytes: its total never reads as none.
        assert.notEqual(cells[4], '0', `${cells[0]} is listed with no disk rate`);
      }
    } else {
      assert.notEqual(target.kind, 'stub', 'the stub has processes writing');
      assert.match(await page.$eval('p.empty', (e) => e.textContent), /not measured/);
    }
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('settings say their defaults in words and when they take effect', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'settings');
    await page.waitForSelector('#setting-TEMP_UNIT', {timeout: 20000});
    const t = await page.$eval('#page', (e) => e.innerText);
    assert.doesNotMatch(t, /Default: (c|f|dmy|mdy|ymd|en|el|true|false)\./);
    assert.match(t, /Default: Celsius \(°C\)\./);
    assert.match(t, /at once/);
    const hint = (key) => page.$eval(`#setting-${key}`, (e) => e.closest('.field').innerText);
    assert.match(await hint('START_WITH_WINDOWS'), /desktop application, which this Linux version does not have/);
    assert.match(await hint('HARDWARE_POLL_MS'), /Takes effect when the service next starts/);
    assert.match(await hint('TEMP_UNIT'), /Applies at once/);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('update progress from the update channel', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'updates');
    // One version format, and nothing to install before a check found something.
    assert.equal(await page.$eval('button[data-action="apply"]', (b) => b.hidden), true);
    await until('the versions', () => page.$('table[data-role="versions"]'));
    const t = await page.$eval('#page', (e) => e.innerText);
    assert.match(t, /This program\s+1\.0\.0\b/);
    assert.match(t, /Service\s+1\.0\.0\s/);
    assert.doesNotMatch(t, /1\.0\.0\.0/);
    await page.click('button[data-action="check"]');
    await until('the plan to show', () => page.$eval('#page', (e) => /1\.0\.1/.test(e.innerText)));
    assert.equal(await page.$eval('button[data-action="apply"]', (b) => b.hidden), false);
    await page.click('button[data-action="apply"]');
    await page.waitForSelector('#update-progress [data-component="service"][data-stage="completed"]', {timeout: 20000});
    await until('the install button to go', () => page.$eval('button[data-action="apply"]', (b) => b.hidden));
    await screenshot(page, 'updates-after-install');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('the stream survives a server restart', {skip: !target_canRestart()}, async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'cpu');
    await page.waitForSelector('.cores', {timeout: 30000});
    await until('the stream to be live', async () => (await attr(page, '#stream-status', 'data-state')) === 'live', {timeout: 30000});
    await target.restart({}, async () => {
      await until('"reconnecting" to show', async () => (await attr(page, '#stream-status', 'data-state')) === 'reconnecting');
      assert.equal(await page.$eval('#stream-status', (e) => e.textContent), 'reconnecting');
      await screenshot(page, 'cpu-reconnecting');
    });
    const f0 = await frames(page);
    await until('frames to resume', async () => (await frames(page)) >= f0 + 3, {timeout: 40000});
    assert.equal(await attr(page, '#stream-status', 'data-state'), 'live');
    // The restarted service is told the page's view again, so the page keeps its detail.
    await until('per-core figures after the restart', async () => (await page.$('.cores')) !== null);
    if (target.kind === 'stub') {
      assert.doesNotMatch(await page.$eval('#page', (e) => e.innerText), /not available on this machine/);
      assert.equal(target.stub.view, 'cpu');
    }
  } finally {
    await page.close();
  }
});

// Test options are fixed before `before` runs, so they read the target kind from the environment.
function target_kind() {
  return process.env.KORVALIS_UI_TARGET || (process.env.KORVALIS_UI_URL ? 'url' : 'stub');
}
function target_canRestart() {
  return target_kind() !== 'url';
}
function target_canAddAlert() {
  return target_kind() !== 'url' || Boolean(process.env.KORVALIS_PROGRAMDATA);
}

test('the Learning page reads as a report: measured figures with units, progress named as such, internals behind a toggle', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'learning');
    const section = (id) => page.$eval(`[data-section="${id}"]`, (e) => e.innerText);
    await until('the learning step', async () => /Step \d of 5: /.test(await section('learned')));
    await until('the predictions', async () => /Failure risk/i.test(await section('predictions')));
    assert.equal(await attr(page, '[data-engine-state]', 'data-engine-state'), 'running');
    // The report outside the developer details.
    const report = await page.evaluate(() => {
      const copy = document.querySelector('#page').cloneNode(true);
      copy.querySelectorAll('[data-section="details"]').forEach((e) => e.remove());
      return copy.innerText;
    });
    // No developer field names turned into labels ("Lstm gradient norm", "Nn layer weight norms").
    assert.doesNotMatch(report, /Lstm |Nn |Memory usage mb|Detection accuracy|Gradient norm|nnValidation/);
    assert.doesNotMatch(report, /\bnull\b|undefined|NaN|\[object/);
    assert.doesNotMatch(report, /CHE engine not available|retriever not set/);
    assert.doesNotMatch(report, /Please wait|No health predictions/);
    // The engine's figure that grows with its samples is its learning progress, not a confidence.
    const labels = await page.$$eval('.stat .k', (ks) => ks.map((k) => k.textContent));
    assert.deepEqual(labels.filter((k) => /confidence/i.test(k)), []);
    assert.equal(labels.filter((k) => /^Learning progress$/i.test(k)).length, 1);
    assert.match(await section('learned'), /does not measure how often the engine is right/);
    // Each prediction is a risk in percent from a named reading, or says that there is not enough data yet.
    const rows = await page.$$eval('[data-predictions] tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.ok(rows.length >= 1);
    for (const [, risk, basis] of rows) {
      assert.ok(/^\d+(\.\d)? %$/.test(risk) || risk === 'not enough data yet', risk);
      assert.ok(basis && basis !== '—', `a prediction without its basis: ${risk}`);
    }
    // The developer details are behind a labelled toggle, closed.
    assert.equal(await page.$eval('details[data-details] > summary', (e) => e.textContent), 'Engine details (for developers)');
    assert.equal(await page.$eval('details[data-details]', (e) => e.open), false);
    if (target_kind() === 'stub') {
      assert.match(await section('learned'), /Step 2 of 5: Pattern Discovery/);
      assert.match(await section('learned'), /about 1 h 55 min/);
      assert.match(await section('learned'), /The saved LSTM model could not be loaded .* kept as \/var\/lib\/korvalis\/che_ai\/lstm_model\.dat\.rejected/s);
      assert.match(await section('predictions'), /CPU temperature 61\.0 °C/);
      assert.match(await section('strain'), /91 \/ 100/);
      assert.match(await section('strain'), /100 means no strain/);
      // The health summary counts the engine's active alarm; an analysis minutes old says so.
      assert.match(await section('predictions'), /1 active alarm\s+System health\s+1\s+Active alarms\s+1\s+Early warnings/i);
      assert.doesNotMatch(await section('predictions'), /^Good/m);
      assert.match(await section('predictions'), /memory in use 45\.2 % \(as of [^)]*, 5 min ago; not the current reading\)/);
      assert.match(await section('predictions'), /CPU temperature 61\.0 °C \(as of [^)]*, 30 s ago\)/);
      // A row an active finding contradicts defers to it; the others keep their own advice.
      const byName = Object.fromEntries(rows.map((r) => [r[0], r]));
      assert.match(byName['Intel Xeon Gold 6230'][4], /^Active alarm: CPU load far above its usual level\. See the Alerts page/);
      assert.equal(byName['Intel Xeon Gold 6230'][3], '—');
      assert.equal(byName['NVIDIA RTX A4000'][4], 'No action needed - operating normally');
      assert.equal(byName['NVIDIA RTX A4000'][3], 'no risk found');
      assert.match(await section('strain'), /Drives \(read and write rates; not their health\)/);
      // From which step it raises findings, and the whole ladder at the measured 12 samples a minute:
      // 17,500 samples, 1 d 0 h; 16,380 left after 620 of step 2's 2,000.
      assert.match(await section('learned'), /raises early warnings and alarms from step 1/);
      assert.match(await section('learned'), /take 17,500 samples, about 1 d 0 h at the measured 12 samples a minute; 16,380 samples are left, about 22 h 45 min\./);
    } else {
      // A fresh install: no analysis yet, and nothing the machine lacks.
      assert.match(await section('predictions'), /not enough data yet/);
      const inventory = await (await fetch(`${target.url}/api/inventory`)).json();
      const gpu = inventory.components.some((c) => c.componentType === 'GPU' && c.model !== 'GPU Not Detected');
      if (!gpu) {
        assert.doesNotMatch(await section('watching'), /Graphics/);
        assert.doesNotMatch(await section('strain'), /Graphics/);
      }
    }
    await screenshot(page, 'learning-engine');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('an engine alarm on the Alerts page explains itself in English and Greek and takes feedback', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'alerts');
    const card = '[data-record-id="b7e1c2d4-0001"]';
    await page.waitForSelector(card, {timeout: 20000});
    assert.match(await page.$eval(card, (e) => e.innerText), /Close the busy program/);
    await page.click(`${card} button[data-action="language"]`);
    await until('the Greek explanation', () => page.$eval(card, (e) => /Κλείστε το πρόγραμμα/.test(e.innerText)));
    await page.click(`${card} button[data-action="false-alarm"]`);
    await until('the feedback to be taken', () => page.$eval(card, (e) => /the engine learns from this/.test(e.innerText)));
    assert.deepEqual(target.stub.engineFeedback, [{anomalyId: 'b7e1c2d4-0001', feedback: 'incorrect'}]);
    await screenshot(page, 'alerts-engine-alarm');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// One event, one card: the engine's record and the alerts row it wrote share an id and show as one
// card with the verdict and the row's actions, its readings as of the newest one; an ended record
// is listed after it with when and why it ended.
test('an engine alarm and its alerts row are one card; ended records are history', {skip: target_kind() !== 'stub'}, async () => {
  const id = 'b7e1c2d4-0001';
  await target.addAlert({id, title: 'CPU load far above its usual level', severity: 'critical', type: 'critical', currentValue: 93, thresholdValue: 21});
  const page = await openPage(browser);
  try {
    await open(page, 'alerts');
    const card = `[data-record-id="${id}"]`;
    await page.waitForSelector(`${card}[data-alert-id="${id}"]`, {timeout: 20000});
    assert.equal((await page.$$(`[data-alert-id="${id}"]`)).length, 1);
    assert.equal((await page.$$(`[data-record-id="${id}"]`)).length, 1);
    const text = await page.$eval(card, (e) => e.innerText);
    assert.match(text, /First reading\s+88\.5 % at /);
    assert.match(text, /Newest reading\s+97 % at /);
    assert.match(text, /Compared with\s+21 %/);
    assert.doesNotMatch(text, /93/, 'the row\'s figures frozen at its first write are not shown');
    for (const action of ['false-alarm', 'was-right', 'acknowledge', 'suppress', 'dismiss'])
      assert.notEqual(await page.$(`${card} button[data-action="${action}"]`), null, action);
    const ended = '[data-record-id="b7e1c2d4-0000"]';
    assert.equal(await attr(page, ended, 'data-ended'), 'back_to_normal');
    const endedText = await page.$eval(ended, (e) => e.innerText);
    assert.match(endedText, /early warning, ended/i);
    assert.match(endedText, /Ended \d\d\/\d\d\/\d{4} [\d:]+: the reading came back within its normal and stayed there\./);
    assert.match(endedText, /First reading\s+31 %.*Newest reading\s+48\.2 %/s);
    // A process finding says which of the same-named processes it was.
    assert.equal(await page.$eval('[data-record-id="b7e1c2d4-0002"] [data-process]', (e) => e.textContent),
      'pid 4242 · user alice · /usr/bin/python3.11');
    await screenshot(page, 'alerts-one-card');
    await page.click(`${card} button[data-action="acknowledge"]`);
    await until('the row acknowledged on the same card', async () => (await attr(page, card, 'data-status')) === 'acknowledged');
    assert.equal((await page.$$(`[data-alert-id="${id}"]`)).length, 1);
    await page.click(`${card} button[data-action="dismiss"]`);
    await until('the row gone, the record kept', async () => (await attr(page, card, 'data-alert-id')) === null);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('an alert row the engine stored shows its English explanation first and Greek on request', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  try {
    const id = await target.addAlert({title: 'CPU bottleneck — 99.7% severity', severity: 'critical', type: 'critical',
      message: 'Effect: CPU cpu_usage is 99.67 % (threshold ~85.00 %).\nCause: likely driven by process \'make\'.\n' +
        'Possible solution: Limit heavy background apps.\nΑποτέλεσμα: CPU cpu_usage είναι 99.67 % (Όριο ~85.00 %).\n' +
        'Αιτία: πιθανόν από τη διεργασία \'make\'.\nΠιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο.',
      recommendedAction: 'EN: Possible solution: Limit heavy background apps.\nEL: Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο.'});
    await open(page, 'alerts');
    const card = `[data-alert-id="${id}"]`;
    await page.waitForSelector(card, {timeout: 20000});
    const text = () => page.$eval(card, (e) => e.innerText);
    assert.match(await text(), /Effect: CPU cpu_usage is 99\.67 %/);
    assert.doesNotMatch(await text(), /Αποτέλεσμα|EN: |EL: /);
    await page.click(`${card} button[data-action="language"]`);
    await until('the Greek explanation', async () => /Αποτέλεσμα: CPU cpu_usage είναι/.test(await text()));
    assert.doesNotMatch(await text(), /Effect: /);
    // The card's own actions stay.
    assert.notEqual(await page.$(`${card} button[data-action="acknowledge"]`), null);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('a check without an update feed says "not configured" and leaves no failed update behind', async () => {
  if (target_kind() === 'stub') target.setProfile({noFeed: true});
  const page = await openPage(browser);
  try {
    // Refused checks answer 503 with their reason; the page shows the reason, not the code.
    await open(page, 'updates');
    await until('the versions', () => page.$('table[data-role="versions"]'));
    // Nothing is "latest" before a feed was read.
    assert.equal(await page.$eval('table[data-role="versions"]', (t) => /\byes\b/.test(t.innerText)), false);
    await page.click('button[data-action="check"]');
    await page.waitForSelector('[data-role="not-configured"]', {timeout: 20000});
    const text = await page.$eval('#page', (e) => e.innerText);
    assert.match(text, /Not configured: no update feed is set/);
    assert.doesNotMatch(text, /failed|HTTP \d{3}|\(\d{3}\)/i);
    assert.equal(await page.$('#update-progress [data-stage="failed"]'), null);
    await screenshot(page, 'updates-not-configured');
    // A later visitor is shown no failed update either.
    const later = await openPage(browser);
    try {
      await open(later, 'updates');
      await until('the versions', () => later.$('table[data-role="versions"]'));
      assert.equal(await later.$('#update-progress [data-stage="failed"]'), null);
      assert.doesNotMatch(await later.$eval('#page', (e) => e.innerText), /failed/i);
    } finally {
      await later.close();
    }
    const version = await (await fetch(`${target.url}/api/version`)).json();
    assert.equal(version.service.isLatest, null);
    assert.deepEqual(page.problems, []);
  } finally {
    if (target_kind() === 'stub') target.setProfile({noFeed: false});
    await page.close();
  }
});

test('with only loopback the pages say that loopback is not listed', {skip: target_kind() !== 'stub'}, async () => {
  const page = await openPage(browser);
  target.setProfile({loopbackOnly: true});
  try {
    for (const id of ['network', 'dashboard', 'hardware']) {
      await open(page, id);
      await page.waitForSelector('[data-role="no-adapters"]', {timeout: 20000});
      assert.match(await page.$eval('[data-role="no-adapters"]', (e) => e.innerText),
        /^No network adapter besides loopback \(lo\), which is not listed/);
      assert.doesNotMatch(await page.$eval('#page', (e) => e.innerText), /Network adapters: not available/);
      if (id === 'network') await screenshot(page, 'network-loopback-only');
      if (id === 'dashboard') await screenshot(page, 'dashboard-loopback-only');
    }
    assert.deepEqual(page.problems, []);
  } finally {
    target.setProfile({loopbackOnly: false});
    await page.close();
  }
});

// Uptime and the process count of the frame against the kernel's own figures read beside it.
test('the dashboard shows the machine\'s uptime and process count', async () => {
  const page = await openPage(browser);
  try {
    await open(page, 'dashboard');
    await page.waitForSelector('[data-role="uptime"][data-seconds]:not([data-seconds=""])', {timeout: 30000});
    const shown = await page.evaluate(() => ({
      seconds: Number(document.querySelector('[data-role="uptime"]').dataset.seconds),
      count: Number(document.querySelector('[data-role="process-count"]').dataset.count),
      text: document.querySelector('[data-role="system"]').innerText,
    }));
    assert.match(shown.text, /up for/i);
    assert.match(shown.text, /processes/i);
    if (target.kind === 'service') {
      const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
      const count = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).length;
      // The frame is at most a few seconds old; the count moves with the processes of the test run.
      assert.ok(shown.seconds <= uptime && shown.seconds >= uptime - 15, `${shown.seconds} s against ${uptime} s`);
      assert.ok(Math.abs(shown.count - count) <= Math.max(10, count * 0.1), `${shown.count} processes against ${count}`);
    } else {
      assert.match(shown.text, /3 d 4 h/);
      assert.match(shown.text, /241/);
    }
    await screenshot(page, 'dashboard-system');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

// A fresh install: the setup page shows a refused name's reason under its field, without a
// browser dialog, and goes on to the dashboard once the names are accepted.
test('the first-run page shows why a name was refused under its field', {skip: target_kind() !== 'service'}, async () => {
  const fresh = makeServiceTarget({firstRun: false});
  await fresh.start();
  const page = await openPage(browser);
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  try {
    await page.goto(`${fresh.url}/first-run`, {waitUntil: 'domcontentloaded'});
    await page.waitForSelector('#company_name');
    await page.type('#company_name', 'Acme!');
    await page.type('#user_full_name', 'Jane Doe');
    await page.click('button[type="submit"]');
    await until('the reason under the company name', () => page.$eval('#company_name-error', (e) => e.textContent));
    assert.equal(await page.$eval('#company_name-error', (e) => e.textContent), 'Only letters, numbers and spaces are allowed');
    assert.equal(await page.$eval('#company_name', (e) => e.getAttribute('aria-invalid')), 'true');
    assert.equal(await page.$eval('#user_full_name-error', (e) => e.textContent), '');
    assert.doesNotMatch(await page.$eval('body', (e) => e.innerText), /\{"error"/);
    await screenshot(page, 'first-run-refused-name');
    await page.$eval('#company_name', (e) => {
      e.value = 'Acme';
    });
    await Promise.all([page.waitForNavigation({timeout: 20000}), page.click('button[type="submit"]')]);
    await page.waitForSelector('.page-body[data-page="dashboard"]', {timeout: 20000});
    assert.deepEqual(dialogs, []);
    // The refused submission's own 400 answer is part of what this test drives.
    assert.deepEqual(page.problems.filter((p) => !/status of 400|HTTP 400 for \S+\/first-run$/.test(p)), []);
  } finally {
    await page.close();
    await fresh.stop();
  }
});
