// Browser tests of what other web pages can do with the service: a page from another loopback
// origin tries to read the API and the event stream and to change settings, and a stored text
// with markup in it is shown as text. Run against the real service (KORVALIS_UI_TARGET=service
// or url); the stub server of this folder does not model the service's origin checks.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {makeTarget, launchBrowser, openPage, until} from './harness.mjs';

let target;
let browser;
let foreign;
let foreignUrl;

const realService = () => ['service', 'url'].includes(process.env.KORVALIS_UI_TARGET || (process.env.KORVALIS_UI_URL ? 'url' : 'stub'));

// Every read the attacking page tries, and what a success would look like.
const PROBES = ['/api/processes', '/api/telemetry', '/api/inventory', '/api/network/inventory', '/api/sensors',
  '/api/alerts', '/api/config'];

function attackPage(api) {
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
window.results = {};
const api = ${JSON.stringify(api)};
const probes = ${JSON.stringify(PROBES)};
const reads = probes.map((p) => fetch(api + p).then(
  (r) => r.text().then((t) => { window.results[p] = 'read ' + r.status + ' ' + t.length; }),
  (e) => { window.results[p] = 'blocked'; }));
const nocors = fetch(api + '/api/processes', {mode: 'no-cors'}).then(
  (r) => { window.results.opaque = r.type + ' ' + r.status; }, () => { window.results.opaque = 'blocked'; });
const post = fetch(api + '/api/config', {method: 'POST', headers: {'Content-Type': 'text/plain'},
  body: JSON.stringify({HARDWARE_POLL_MS: 250})}).then(
  (r) => { window.results.post = 'sent ' + r.status; }, () => { window.results.post = 'blocked'; });
const stream = new Promise((resolve) => {
  const es = new EventSource(api + '/api/stream');
  es.onmessage = () => { window.results.stream = 'read'; es.close(); resolve(); };
  es.onerror = () => { window.results.stream = window.results.stream || 'blocked'; es.close(); resolve(); };
  setTimeout(() => { window.results.stream = window.results.stream || 'silent'; es.close(); resolve(); }, 8000);
});
Promise.all([...reads, nocors, post, stream]).then(() => { window.done = true; });
</script>`;
}

before(async () => {
  if (!realService()) return;
  target = makeTarget();
  await target.start();
  browser = await launchBrowser();
  foreign = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(attackPage(target.url));
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) {
    foreign.closeAllConnections();
    await new Promise((resolve) => foreign.close(resolve));
  }
  if (target) await target.stop();
});

test('a page of another origin can read nothing from the service and change nothing', {skip: !realService()}, async () => {
  const before = await (await fetch(`${target.url}/api/config`)).json();
  const page = await browser.newPage();
  try {
    await page.goto(foreignUrl, {waitUntil: 'domcontentloaded'});
    await until('the foreign page to finish its probes', () => page.evaluate(() => window.done === true), {timeout: 30000});
    const results = await page.evaluate(() => window.results);
    for (const p of PROBES) assert.equal(results[p], 'blocked', `${p}: ${results[p]}`);
    assert.notEqual(results.stream, 'read', `stream: ${results.stream}`);
    // A no-cors request gives the page an opaque answer: no status, no body.
    assert.ok(results.opaque === 'opaque 0' || results.opaque === 'blocked', `no-cors: ${results.opaque}`);
    const after = await (await fetch(`${target.url}/api/config`)).json();
    assert.equal(after.values.HARDWARE_POLL_MS, before.values.HARDWARE_POLL_MS);
  } finally {
    await page.close();
  }
});

test('the service\'s own pages still read the API', {skip: !realService()}, async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${target.url}/#/processes`, {waitUntil: 'domcontentloaded'});
    const status = await page.evaluate(async () => (await fetch('/api/processes')).status);
    assert.equal(status, 200);
  } finally {
    await page.close();
  }
});

test('stored texts with markup are shown as text', {skip: !realService() || (process.env.KORVALIS_UI_TARGET === 'url' && !process.env.KORVALIS_PROGRAMDATA)}, async () => {
  const markup = '<img src=x onerror="window.injected=1">Fan <b>stopped</b>';
  const id = await target.addAlert({title: markup, message: `${markup} "quoted" & more`});
  const page = await openPage(browser);
  try {
    await page.goto(`${target.url}/?visit=xss#/alerts`, {waitUntil: 'domcontentloaded'});
    const card = `[data-alert-id="${id}"]`;
    await page.waitForSelector(card, {timeout: 20000});
    const shown = await page.$eval(card, (e) => ({text: e.innerText, images: e.querySelectorAll('img').length,
      bold: e.querySelectorAll('b').length}));
    assert.match(shown.text, /<img src=x onerror="window.injected=1">Fan <b>stopped<\/b>/);
    assert.equal(shown.images, 0);
    assert.equal(shown.bold, 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  } finally {
    await page.close();
  }
});
