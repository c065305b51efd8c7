// The Updates page against the real service: installed versions as the service knows them, a
// check and an install from an update feed served on loopback by this test, and a feed answering
// garbage. The service installs into a temporary install root.

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {makeTarget, launchBrowser, openPage, screenshot, until} from './harness.mjs';

// ---- a feed document in the update manifest's wire format ----

function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) b |= 0x80;
    out.push(b);
  } while (v > 0n);
  return Buffer.from(out);
}
const key = (field, wire) => varint((field << 3) | wire);
const num = (field, n) => Buffer.concat([key(field, 0), varint(n)]);
const bytes = (field, data) => {
  const b = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  return Buffer.concat([key(field, 2), varint(b.length), b]);
};

// Manifest {channel, timestamp_unix, components[{name, version, package_url, sha256, size, install{target, type}}]}
function manifest({channel, timestamp, components}) {
  return Buffer.concat([bytes(1, channel), num(2, timestamp), ...components.map((c) => bytes(3, Buffer.concat([
    num(1, c.name), bytes(2, c.version), bytes(3, c.packageUrl),
    bytes(4, crypto.createHash('sha256').update(c.content).digest()), num(5, Buffer.byteLength(c.content)),
    bytes(6, Buffer.concat([bytes(1, c.target), bytes(2, c.type)])),
  ])))]);
}

const DLLS = 5;
const PACKAGE = 'library built for the browser test\n';

const feed = new Map();
let feedRequests = 0;
const feedServer = http.createServer((req, res) => {
  feedRequests += 1;
  const body = feed.get(req.url.split('?')[0]);
  if (body === undefined) {
    res.writeHead(404, {'Content-Type': 'text/plain'});
    res.end('missing');
    return;
  }
  res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': body.length});
  res.end(body);
});

let target;
let browser;
let installRoot;

before(async () => {
  await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
  installRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalis-install-'));
  fs.mkdirSync(path.join(installRoot, 'lib'));
  fs.writeFileSync(path.join(installRoot, 'lib', 'libtool.so'), 'old library\n');
  feed.set('/feed/manifest.pb', manifest({channel: 'stable', timestamp: 1760000000, components: [
    {name: DLLS, version: '2.0.0', packageUrl: 'libtool.so', content: PACKAGE, target: 'lib/libtool.so', type: 'replace'}]}));
  feed.set('/feed/libtool.so', Buffer.from(PACKAGE));
  // The service started below takes both from this process's environment.
  process.env.KORVALIS_FEED_ROOT = `http://127.0.0.1:${feedServer.address().port}/feed`;
  process.env.KORVALIS_INSTALL_ROOT = installRoot;
  target = makeTarget();
  await target.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (target) await target.stop();
  await new Promise((resolve) => feedServer.close(resolve));
  if (installRoot) fs.rmSync(installRoot, {recursive: true, force: true});
});

const pageText = (page) => page.$eval('#page', (e) => e.innerText);
// The versions table as {component: [installed, latest]}.
const versionRows = (page) => page.$$eval('table[data-role="versions"] tbody tr', (rows) =>
  Object.fromEntries(rows.map((r) => {
    const cells = [...r.querySelectorAll('td')].map((td) => td.innerText.trim());
    return [cells[0], cells.slice(1)];
  })));

async function openUpdates(page) {
  await page.goto(`${target.url}/?visit=updates#/updates`, {waitUntil: 'domcontentloaded'});
  await page.waitForSelector('.page-body[data-page="updates"]', {timeout: 20000});
  await page.waitForSelector('table[data-role="versions"]', {timeout: 20000});
}

// Route answers that say a check failed are part of what these tests drive.
const realProblems = (page) => page.problems.filter((p) => !/status of 502/.test(p));

test('installed versions, a check and an install from the feed', {skip: process.env.KORVALIS_UI_TARGET !== 'service'}, async () => {
  const page = await openPage(browser);
  try {
    await openUpdates(page);
    let rows = await versionRows(page);
    // The running service, its web interface and, where built, its sidecar are installed.
    assert.match(rows.Service[0], /^\d+\.\d+\.\d+/);
    assert.notEqual(rows['Web interface'][0], 'not installed');
    if (fs.existsSync(path.join(process.env.KORVALIS_BIN_DIR || '', 'KorvalisLHMService'))) {
      assert.equal(rows['Sensor sidecar'][0], 'installed, version unknown');
    }
    // Nothing is "latest" before the feed was read, and nothing that is not installed ever is.
    assert.equal(rows['Desktop application'][0], 'not installed');
    assert.equal(rows['Desktop application'][1], '—');
    assert.equal(rows.Service[1], 'not checked');
    await screenshot(page, 'updates-versions');

    await page.click('button[data-action="check"]');
    await until('the plan to show', async () => /2\.0\.0/.test(await pageText(page)));
    await until('the versions to be compared', async () => (await versionRows(page)).Libraries?.[1] === 'update available');
    rows = await versionRows(page);
    assert.equal(rows.Service[1], 'yes');
    assert.equal(rows['Desktop application'][1], '—');
    await screenshot(page, 'updates-available');

    await page.click('button[data-action="apply"]');
    await page.waitForSelector('#update-progress [data-component="all"][data-stage="completed"]', {timeout: 30000});
    await page.waitForSelector('#update-progress [data-component="DLLS"]', {timeout: 5000});
    assert.equal(fs.readFileSync(path.join(installRoot, 'lib', 'libtool.so'), 'utf8'), PACKAGE);
    await until('the new version to show', async () => (await versionRows(page)).Libraries?.[0] === '2.0.0');
    assert.equal((await versionRows(page)).Libraries[1], 'yes');
    assert.match(await pageText(page), /Everything offered at the last check is installed/);
    await screenshot(page, 'updates-installed');
    assert.deepEqual(realProblems(page), []);
  } finally {
    await page.close();
  }
});

test('a feed answering garbage is shown as a failure', {skip: process.env.KORVALIS_UI_TARGET !== 'service'}, async () => {
  feed.set('/feed/manifest.pb', Buffer.from('\xff\xfe not a manifest at all', 'latin1'));
  const before = feedRequests;
  const page = await openPage(browser);
  try {
    await openUpdates(page);
    await page.click('button[data-action="check"]');
    await until('the failure to show', async () => /could not be checked: Failed to parse manifest protobuf/.test(await pageText(page)));
    assert.ok(feedRequests > before);
    await page.waitForSelector('#update-progress [data-component="all"][data-stage="failed"]', {timeout: 10000});
    assert.match(await page.$eval('#update-progress', (e) => e.innerText), /Failed to load update manifest/);
    // The install from the first test stays as it was.
    assert.equal(fs.readFileSync(path.join(installRoot, 'lib', 'libtool.so'), 'utf8'), PACKAGE);
    await screenshot(page, 'updates-feed-garbage');
    assert.deepEqual(realProblems(page), []);
  } finally {
    await page.close();
  }
});
