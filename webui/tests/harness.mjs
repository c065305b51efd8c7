// What the browser tests run against, and the browser itself.
//
// KORVALIS_UI_TARGET selects the server:
//   stub (default)  the stub server of this folder, in this process, serving KORVALIS_UI_DIR
//                   (the built bundle; the source tree when unset);
//   service         the real service: KORVALIS_BIN_DIR/KorvalisService started with a fresh
//                   PROGRAMDATA and KORVALIS_SERVICE=KorvalisService, its first-run identity
//                   filled in, restarted by the restart test;
//   url             a server someone else runs, at KORVALIS_UI_URL; tests that must restart the
//                   server or write its database are skipped (give KORVALIS_PROGRAMDATA for
//                   the database and settings file of that server).
// Screenshots go to KORVALIS_SCREENSHOT_DIR (default: build/ui-screenshots in the checkout).

import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import puppeteer from 'puppeteer-core';
import {StubServer} from './stub_server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '..', '..');

export const CHROMIUM = process.env.KORVALIS_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = process.env.KORVALIS_SCREENSHOT_DIR || path.join(REPO, 'build', 'ui-screenshots');

export async function until(what, fn, {timeout = 20000, interval = 100} = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

async function fetchText(url, opts) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 5000);
  try {
    const res = await fetch(url, {...opts, signal: ctrl.signal});
    return {status: res.status, text: await res.text()};
  } finally {
    clearTimeout(timer);
  }
}

// A start port below the service's default range whose next few ports are free too, so runs
// never need 8123-8140 free on a shared machine.
async function freeStartPort(run = 4) {
  const free = (port) => new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
  const offset = (process.pid % 760) * 8;
  for (let i = 0; i < 6100; i += 8) {
    const port = 2000 + ((offset + i) % 6100);
    let all = true;
    for (let k = 0; k < run && all; k++) all = await free(port + k);
    if (all) return port;
  }
  throw new Error('no free port for the service');
}

// ---- targets ----------------------------------------------------------------------------

class StubTarget {
  constructor() {
    this.kind = 'stub';
    this.canRestart = true;
    this.canAddAlert = true;
    this.canReadSettingsFile = true;
  }

  async start() {
    const ui = process.env.KORVALIS_UI_DIR;
    this.stub = new StubServer({ui, frameMs: 400, alertsMs: 700});
    await this.stub.start();
    this.url = this.stub.url;
    this.confPath = this.stub.confPath;
  }

  async restart({downMs = 0} = {}, whileDown) {
    await this.stub.stop();
    if (whileDown) await whileDown();
    if (downMs) await new Promise((r) => setTimeout(r, downMs));
    await this.stub.start(this.stub.port);
  }

  async addAlert(fields) {
    return this.stub.addAlert(fields);
  }

  setProfile(profile) {
    Object.assign(this.stub.profile, profile);
  }

  async stop() {
    await this.stub.stop();
    fs.rmSync(this.stub.dataDir, {recursive: true, force: true});
  }
}

class ServiceTarget {
  // firstRun false leaves the first-run identity unset, so the service shows its setup page.
  constructor({firstRun = true} = {}) {
    this.firstRun = firstRun;
    this.kind = 'service';
    this.canRestart = true;
    this.canAddAlert = true;
    this.canReadSettingsFile = true;
    this.bin = path.join(process.env.KORVALIS_BIN_DIR || path.join(REPO, 'build', 'bin'), 'KorvalisService');
  }

  async start() {
    this.programData = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalis-ui-'));
    this.confPath = path.join(this.programData, 'Korvalis', 'config', 'korvalis.conf');
    this.dbPath = path.join(this.programData, 'Korvalis', 'database', 'korvalis.db');
    fs.mkdirSync(path.dirname(this.confPath), {recursive: true});
    fs.writeFileSync(this.confPath, `HTTP_PORT=${await freeStartPort()}\n`);
    await this.launch();
    if (!this.firstRun) return;
    const form = 'company_name=Korvalis+Tests&user_full_name=Browser+Test';
    const r = await fetchText(`${this.url}/first-run`, {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: form});
    if (r.status !== 200 && r.status !== 403) throw new Error(`first-run setup answered ${r.status}: ${r.text}`);
    await until('the first-run gate to open', async () => (await fetchText(`${this.url}/api/inventory`)).status !== 403);
  }

  async launch() {
    this.output = '';
    this.child = spawn(this.bin, [], {
      // The gRPC port is the system's choice: runs never need 50051 free.
      env: {...process.env, PROGRAMDATA: this.programData, KORVALIS_SERVICE: 'KorvalisService',
        KORVALIS_GRPC_ADDRESS: '127.0.0.1:0'},
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const collect = (d) => {
      this.output += d.toString();
    };
    this.child.stdout.on('data', collect);
    this.child.stderr.on('data', collect);
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    const started = Date.now();
    // The printed address, else (after 5 s) the port in the settings file. That file holds the
    // start port this harness wrote until the service writes back the port it bound, so the
    // address is looked up again on every try until /health answers.
    const address = () => {
      if (this.child.exitCode !== null) throw new Error(`the service exited: ${this.output.slice(-2000)}`);
      const m = this.output.match(/http:\/\/(?:127\.0\.0\.1|localhost):(\d+)/);
      if (m) return m[1];
      if (Date.now() - started > 5000 && fs.existsSync(this.confPath)) {
        const c = fs.readFileSync(this.confPath, 'utf8').match(/^HTTP_PORT=(\d+)/m);
        if (c) return c[1];
      }
      return null;
    };
    await until('the service to answer /health', async () => {
      const port = address();
      if (!port) return false;
      this.port = port;
      this.url = `http://127.0.0.1:${port}`;
      return (await fetchText(`${this.url}/health`)).status === 200;
    }, {timeout: 60000});
  }

  async shutdown() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    let timer;
    const done = await Promise.race([this.exited.then(() => true), new Promise((r) => {
      timer = setTimeout(() => r(false), 60000);
    })]);
    clearTimeout(timer);  // a pending timer would keep the test process alive for its whole minute
    if (!done) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }

  async restart(opts, whileDown) {
    await this.shutdown();
    if (whileDown) await whileDown();
    await this.launch();
  }

  // An alert as the learning engine stores one, written straight into the database.
  async addAlert(fields = {}) {
    const id = fields.id || `ui-test-${Date.now().toString(16)}`;
    const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
    const sql = `INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, severity, title, description, current_value, threshold_value, confidence_score, recommended_action, status, tier) VALUES (${q(id)}, strftime('%s','now'), 'CPU', 'CPU0', 'anomaly', ${q(fields.severity || 'warning')}, ${q(fields.title || 'CPU running hot')}, ${q(fields.message || 'The CPU temperature rose well above its usual level.')}, 91.5, 85, 0.82, 'Check the fan.', 'active', 'alarm');`;
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.dbPath, sql]);
    return id;
  }

  async stop() {
    await this.shutdown();
    fs.rmSync(this.programData, {recursive: true, force: true});
  }
}

class UrlTarget {
  constructor() {
    this.kind = 'url';
    this.url = process.env.KORVALIS_UI_URL.replace(/\/$/, '');
    const pd = process.env.KORVALIS_PROGRAMDATA;
    this.canRestart = false;
    this.canAddAlert = Boolean(pd);
    this.canReadSettingsFile = Boolean(pd);
    if (pd) {
      this.confPath = path.join(pd, 'Korvalis', 'config', 'korvalis.conf');
      this.dbPath = path.join(pd, 'Korvalis', 'database', 'korvalis.db');
    }
  }

  async start() {}

  async addAlert(fields) {
    return ServiceTarget.prototype.addAlert.call(this, fields);
  }

  async stop() {}
}

// A real service of its own, for tests that need one the shared target cannot be (a fresh
// install that has not been set up yet).
export function makeServiceTarget(opts) {
  return new ServiceTarget(opts);
}

export function makeTarget() {
  const kind = process.env.KORVALIS_UI_TARGET || (process.env.KORVALIS_UI_URL ? 'url' : 'stub');
  if (kind === 'service') return new ServiceTarget();
  if (kind === 'url') return new UrlTarget();
  return new StubTarget();
}

// ---- browser ----------------------------------------------------------------------------

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalis-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--disable-domain-reliability', '--no-pings',
      // Names resolve to nothing but this machine, so the browser can reach no other host.
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost', `--user-data-dir=${profile}`],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return browser;
}

// A page that records what the browser complains about. Requests to /api/ routes that answer
// 501 or 503 are the routes' documented "not available" answers, which the page shows; they
// are kept apart from real errors.
export async function openPage(browser, {width = 1366, height = 860, dark = false, mobile = false} = {}) {
  const page = await browser.newPage();
  await page.setViewport({width, height, deviceScaleFactor: 1, isMobile: mobile, hasTouch: mobile});
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: dark ? 'dark' : 'light'}]);
  page.problems = [];
  page.unavailable = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warn') return;
    const where = (msg.location() && msg.location().url) || '';
    if (/Failed to load resource: the server responded with a status of 50[13]/.test(msg.text()) && /\/api\//.test(where)) {
      page.unavailable.push(where);
      return;
    }
    page.problems.push(`console ${msg.type()}: ${msg.text()} ${where}`);
  });
  page.on('requestfailed', (req) => {
    const url = req.url();
    if (/\/api\/(stream|update\/events)$/.test(url)) return;  // event streams end when the page goes
    page.problems.push(`request failed: ${url} ${req.failure() && req.failure().errorText}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400 && !/\/api\//.test(res.url())) page.problems.push(`HTTP ${res.status()} for ${res.url()}`);
  });
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({path: file, fullPage: true});
  return file;
}
