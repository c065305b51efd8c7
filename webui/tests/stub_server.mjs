// A stand-in for the service's HTTP server on 127.0.0.1: the web UI's static files and the
// documented routes with sample answers of the documented shapes, both event streams, a settings
// file, an alert store and a small simulated updater. Used by the browser tests; also runs
// on its own for working on the UI:  node tests/stub_server.mjs [--port 8123] [--ui DIR]

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import * as sample from './sample_data.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEBUI = path.resolve(HERE, '..');

const MIME = {
  html: 'text/html', htm: 'text/html', css: 'text/css', js: 'application/javascript', json: 'application/json',
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', svg: 'image/svg+xml', ico: 'image/x-icon',
  woff: 'font/woff', woff2: 'font/woff2', ttf: 'font/ttf',
};
const SSE_HEAD = {
  'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive',
  'Access-Control-Allow-Origin': '*', 'X-Accel-Buffering': 'no',
};

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => {
      if (data.length < 65536) data += c;
    });
    req.on('end', () => resolve(data));
    req.on('error', () => resolve(data));
  });
}

function parseConf(text) {
  const values = {};
  for (const line of text.split('\n')) {
    const m = line.match(/^\s*([A-Za-z0-9_]+)\s*=(.*)$/);
    if (m) values[m[1].toUpperCase()] = m[2].trim();
  }
  return values;
}

// One alarm of the learning engine as the decision-records route lists it, explained in both languages.
const STUB_ALARM = {
  id: 'b7e1c2d4-0001', componentType: 'CPU', componentId: 'Overall', metricName: 'utilization_percent',
  summary: 'CPU load far above its usual level', evidence: 'sustained for 5 minutes', confidence: 0.92, tier: 'alarm',
  firstDetectedMs: Date.now() - 300000, lastUpdatedMs: Date.now(), reasonCodes: ['sustained'], proposalKey: 'CPU:Overall:utilization_percent',
  source: 'che', metricUnits: '%', metricValue: 97, referenceValue: 21, proposedSeverity: 2, firstValue: 88.5, lastReadingMs: Date.now() - 5000,
  description: 'The computer may respond slowly.\nA program is using most of the processor.\nClose the busy program.\n' +
    'Ο υπολογιστής μπορεί να αποκρίνεται αργά.\nΈνα πρόγραμμα χρησιμοποιεί τον επεξεργαστή.\nΚλείστε το πρόγραμμα.\nsustained for 5 minutes',
  recommendedAction: 'EN: Close the busy program.\nEL: Κλείστε το πρόγραμμα.',
};

// An early warning that has ended: it came back within its normal.
const STUB_ENDED = {
  ...STUB_ALARM, id: 'b7e1c2d4-0000', tier: 'early_warning', componentType: 'Memory', componentId: 'RAM', metricName: 'utilization_percent',
  summary: 'Memory use far above its usual level', metricUnits: '%', metricValue: 48.2, firstValue: 31, referenceValue: 18.3, confidence: 0.7,
  firstDetectedMs: Date.now() - 3600000, lastUpdatedMs: Date.now() - 3000000, lastReadingMs: Date.now() - 3000000,
  resolvedAtMs: Date.now() - 2880000, resolution: 'back_to_normal', proposalKey: 'Memory:RAM:utilization_percent',
};

// An early warning about one of several same-named processes, named by pid, user and path.
const STUB_PROCESS = {
  ...STUB_ALARM, id: 'b7e1c2d4-0002', tier: 'early_warning', componentType: 'Process', componentId: 'python3', metricName: 'cpu_percent',
  summary: 'CHE: High resource usage anomaly for process python3', metricValue: 95, firstValue: 95, referenceValue: 11, confidence: 0.7,
  proposalKey: 'Process:python3:cpu_percent', processPid: 4242, processUser: 'alice', processPath: '/usr/bin/python3.11',
};

export class StubServer {
  // ui: the UI folder to serve (the built bundle); vendor: where /assets/vendor/* comes from
  // when the UI folder has none (the source tree during development).
  constructor({ui, vendor, frameMs = 500, alertsMs = 1000, dataDir, profile} = {}) {
    this.ui = ui || WEBUI;
    this.vendor = vendor || path.join(WEBUI, 'node_modules', 'uplot', 'dist');
    this.frameMs = frameMs;
    this.alertsMs = alertsMs;
    this.dataDir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'korvalis-stub-'));
    this.confPath = path.join(this.dataDir, 'korvalis.conf');
    if (!fs.existsSync(this.confPath)) {
      fs.writeFileSync(this.confPath, '# Korvalis settings\nHTTP_PORT=8123\nLANGUAGE=en\nTEMP_UNIT=c\nDATE_FORMAT=dmy\nCPU_TEMP_THRESHOLD=80\n');
    }
    this.profile = {gpu: true, board: true, ...profile};
    this.view = 'dashboard';
    this.alerts = [];
    this.framesSent = 0;
    this.t0 = Date.now();
    this.streams = new Set();
    this.updateClients = new Set();
    this.sockets = new Set();
    this.lastTelemetry = '';
    this.updateCache = {general: '', components: new Map(), last: ''};
    this.plan = {channel: '', timestampUnix: 0, components: []};
    this.server = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  t() {
    return (Date.now() - this.t0) / 1000;
  }

  async start(port = this.port) {
    this.view = 'dashboard';  // a restarted service starts in its dashboard view
    this.server = http.createServer((req, res) => this.handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({error: String(e && e.message)}));
    }));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    this.timers = [
      setInterval(() => this.broadcastFrame(), this.frameMs),
      setInterval(() => this.broadcastUpdate('alerts', this.alertsJson()), this.alertsMs),
    ];
    return this;
  }

  // Drops every connection at once, as a stopped service does.
  async stop() {
    for (const t of this.timers || []) clearInterval(t);
    this.timers = [];
    const closed = new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    for (const s of this.sockets) s.destroy();
    this.streams.clear();
    this.updateClients.clear();
    this.lastTelemetry = '';
    await closed;
    this.server = null;
  }

  addAlert(over = {}) {
    const id = over.id || `a${Date.now().toString(16)}${Math.floor(Math.random() * 1e6).toString(16)}`;
    this.alerts.unshift(sample.alert(id, over));
    return id;
  }

  alertsJson() {
    const list = this.alerts.filter((a) => a.status === 'active' || a.status === 'acknowledged');
    return {alerts: list, count: list.length, timestamp: Date.now()};
  }

  machine() {
    return sample.machine(this.t(), this.profile);
  }

  frame() {
    const m = this.machine();
    const v = sample.viewNumber(this.view);
    const f = {sensors: sample.sensorsFor(v, m)};
    const kinds = {1: ['cpuProcesses', 'cpu', 80], 2: ['gpuProcesses', 'gpu', 40], 3: ['memoryProcesses', 'memory', 40], 4: ['networkProcesses', 'network', 10]};
    if (kinds[v]) f[kinds[v][0]] = sample.processes(kinds[v][1], this.t(), kinds[v][2]);
    return JSON.stringify(f);
  }

  broadcastFrame() {
    const json = this.frame();
    this.lastTelemetry = json;
    for (const res of this.streams) res.write(`data: ${json}\n\n`);
    this.framesSent += 1;
  }

  broadcastUpdate(name, obj) {
    const json = JSON.stringify(obj);
    for (const res of this.updateClients) res.write(`event: ${name}\ndata: ${json}\n\ndata: ${json}\n\n`);
  }

  updateEvent(stage, message, progress, componentId = '') {
    const ev = {stage, message, progress, terminal: stage === 'completed' || stage === 'failed', timestamp: new Date().toISOString()};
    if (componentId) ev.componentId = componentId;
    const json = JSON.stringify(ev);
    this.updateCache.last = json;
    if (componentId) this.updateCache.components.set(componentId, json);
    else this.updateCache.general = json;
    this.broadcastUpdate('update', ev);
  }

  send(res, status, body, type = 'application/json') {
    const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    res.writeHead(status, {
      'Content-Type': type, 'Content-Length': Buffer.byteLength(text), 'Access-Control-Allow-Origin': '*',
      'Cache-Control': 'no-store, no-cache, must-revalidate, max-age=0', Connection: 'close',
    });
    res.end(text);
  }

  configDoc() {
    const stored = parseConf(fs.readFileSync(this.confPath, 'utf8'));
    const values = {};
    for (const o of sample.SETTINGS_SCHEMA.options) values[o.key] = stored[o.key] !== undefined ? stored[o.key] : o.defaultValue;
    return {...sample.SETTINGS_SCHEMA, values, updatedKeys: []};
  }

  writeConf(updates) {
    const lines = fs.readFileSync(this.confPath, 'utf8').split('\n');
    const pending = new Map(Object.entries(updates).map(([k, v]) => [k.toUpperCase(), String(v).replace(/[\r\n]/g, '')]));
    const out = lines.map((line) => {
      const m = line.match(/^\s*([A-Za-z0-9_]+)\s*=/);
      if (m && pending.has(m[1].toUpperCase())) {
        const k = m[1].toUpperCase();
        const v = pending.get(k);
        pending.delete(k);
        return `${k}=${v}`;
      }
      return line;
    });
    while (out.length && out[out.length - 1] === '') out.pop();
    for (const [k, v] of pending) out.push(`${k}=${v}`);
    const tmp = `${this.confPath}.tmp`;
    fs.writeFileSync(tmp, `${out.join('\n')}\n`);
    fs.renameSync(tmp, this.confPath);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = decodeURIComponent(url.pathname);
    const m = req.method;
    if (m === 'OPTIONS') {
      res.writeHead(204, {'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Max-Age': '86400', 'Content-Length': 0});
      res.end();
      return;
    }
    // Set by a test to stand for a user who is not an administrator: the control routes answer
    // as the service answers such a user.
    if (this.refusal && m === 'POST' && (/^\/api\/(config|alerts\/|update\/(check|apply)$|che\/(anomaly-feedback|resolve-anomaly)$|service\/stop$|refresh-disks$)/.test(p))) {
      return this.send(res, 403, {error: 'Only administrators may do this', message: this.refusal});
    }
    const limit = () => {
      const v = url.searchParams.get('limit');
      return v === null ? 10 : parseInt(v, 10);
    };
    const proc = p.match(/^\/api\/processes\/(cpu|memory|gpu|disk|network)/);
    if (p === '/api/sensors' || p === '/api/telemetry' || p === '/api/processes') {
      return this.send(res, 200, sample.snapshotJson(this.machine()));
    }
    if (p === '/api/telemetry/history') {
      // As if the stub had kept a snapshot every two seconds of the window.
      const seconds = Number(url.searchParams.get('seconds') || 300);
      const now = Date.now();
      const snapshots = [];
      for (let back = Math.min(seconds, 300); back > 0; back -= 2) {
        const snap = sample.snapshotJson(sample.machine(this.t() - back, this.profile));
        snap.timestamp = new Date(now - back * 1000).toISOString();
        snapshots.push(snap);
      }
      return this.send(res, 200, {snapshots});
    }
    if (proc) return this.send(res, 200, sample.processes(proc[1], this.t(), limit()));
    if (p === '/api/alerts') return this.send(res, 200, this.alertsJson());
    if (p.startsWith('/api/alerts/') && m === 'POST') {
      const rest = p.slice('/api/alerts/'.length);
      const slash = rest.indexOf('/');
      if (slash < 0) return this.send(res, 400, {error: 'Missing action'});
      const id = rest.slice(0, slash);
      const action = rest.slice(slash + 1);
      const body = await readBody(req);
      const a = this.alerts.find((x) => x.id === id);
      if (action === 'acknowledge') {
        if (a) Object.assign(a, {status: 'acknowledged', acknowledged: true});
      } else if (action === 'dismiss') {
        this.alerts = this.alerts.filter((x) => x.id !== id);
      } else if (action === 'suppress') {
        // As the service: no body keeps 7 days; anything but 1 to 3650 days is refused.
        let days = 7;
        if (body !== '') {
          let doc;
          try {
            doc = JSON.parse(body);
          } catch { /* checked below */ }
          if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
            return this.send(res, 400, {error: 'Invalid request body', message: 'body is not JSON'});
          }
          if (doc.days !== undefined) {
            days = typeof doc.days === 'string' && /^-?\d+$/.test(doc.days) ? Number(doc.days) : doc.days;
            if (!Number.isInteger(days) || days < 1 || days > 3650) {
              return this.send(res, 400, {error: 'Invalid request body', message: 'days must be a whole number from 1 to 3650'});
            }
          }
        }
        if (a) Object.assign(a, {status: 'suppressed', suppressedUntil: Math.floor(Date.now() / 1000) + days * 86400});
      } else {
        return this.send(res, 400, {error: 'Unknown action'});
      }
      return this.send(res, 200, {success: true});
    }
    if (p === '/api/che/status') {
      // An engine in its second step whose saved sequence model could not be loaded at the last start.
      return this.send(res, 200, {phase: 'Pattern Discovery', phaseNumber: 1, learningProgress: 0.31, isActive: true, lastUpdateTime: 120,
        totalAnomaliesDetected: 1, confidenceScore: 0.262, pipelineEnabled: true, neuralExpansionEnabled: true,
        samplesProcessed: 1120, samplesPerMinute: 12, secondsUntilNextPhase: 6900,
        modelResets: [{model: 'LSTM', file: '/var/lib/korvalis/che_ai/lstm_model.dat', keptAs: '/var/lib/korvalis/che_ai/lstm_model.dat.rejected', atMs: Date.now() - 3600000}],
        watching: [{component: 'CPU', figures: ['frequency', 'power', 'temperature', 'usage', 'utilization_percent']},
          {component: 'GPU', figures: ['clock_speed', 'load_percent', 'memory_used', 'power', 'temperature']},
          {component: 'Memory', figures: ['available_mb', 'cached_mb', 'committed_mb', 'utilization_percent']}]});
    }
    if (p === '/api/che/learning-progress') {
      const stage = (number, name, status, got, need) => ({number, name, status, progress: (100 * got) / need, samplesCollected: got, samplesRequired: need});
      return this.send(res, 200, {currentPhase: 'Pattern Discovery', overallProgress: 0.31, stages: [
        stage(1, 'Initial Learning', 'Completed', 500, 500), stage(2, 'Pattern Discovery', 'In Progress', 620, 2000),
        stage(3, 'Behavior Profiling', 'Pending', 0, 5000), stage(4, 'Deep Learning', 'Pending', 0, 10000),
        stage(5, 'Continuous Refinement', 'Pending', 0, 20000)]});
    }
    if (p === '/api/che/decision-records') {
      // profile.onlyEnded: nothing active, one finding of this run that has ended.
      if (this.profile.onlyEnded) return this.send(res, 200, {pipelineEnabled: true, earlyWarnings: [], alarms: [], history: [STUB_ENDED]});
      return this.send(res, 200, {pipelineEnabled: true, earlyWarnings: [STUB_PROCESS], alarms: [STUB_ALARM], history: [STUB_ENDED]});
    }
    if (p === '/api/che/anomaly-feedback') {
      if (m !== 'POST') return this.send(res, 405, {error: 'Method Not Allowed'});
      let body = {};
      try {
        body = JSON.parse(await readBody(req));
      } catch { /* checked below */ }
      if (!body.anomalyId || !body.feedback) return this.send(res, 400, {error: 'Missing anomalyId or feedback'});
      (this.engineFeedback ||= []).push(body);
      return this.send(res, 200, {status: 'accepted'});
    }
    if (p === '/api/degradation') {
      return this.send(res, 200, {degradation: {components: {cpu_health: 91.2, memory_health: 86, gpu_health: 98.5, storage_health: 100},
        degrading_components: [], scale: '0-100, 100 = no strain'}, measuredAtMs: Date.now() - 20000});
    }
    if (p === '/api/bottleneck') return this.send(res, 200, {bottlenecks: [], measuredAtMs: Date.now() - 20000, scale: 'percent'});
    if (p === '/api/che/cloud-stats') return this.send(res, 503, {error: 'CHE engine not available'});
    if (p === '/api/recommendations') return this.send(res, 200, {recommendations: []});
    if (p === '/api/che/anomaly-history') return this.send(res, 200, {anomalies: []});
    if (p === '/api/che/potential-anomalies') return this.send(res, 200, {potential: []});
    if (p === '/api/che/decision-records') return this.send(res, 200, {pipelineEnabled: false, earlyWarnings: [], alarms: [], history: []});
    if (p === '/api/che/statistics' || p === '/api/che/v2/pipeline') return this.send(res, 200, {error: 'CHE statistics retriever not set'});
    if (p.startsWith('/api/che/v2/')) return this.send(res, 200, {error: `CHE v2 ${p.slice(12)} retriever not set`});
    if (p === '/api/health-predictions') {
      const at = Date.now() - 30000;
      const measured = (componentType, componentName, basis, failureProbability) => ({componentType, componentId: componentType, componentName,
        status: 'measured', basis, failureProbability, severity: 'Low', recommendation: 'No action needed - operating normally', riskFactors: [], measuredAtMs: at});
      return this.send(res, 200, {learningStage: {stageNumber: 2, stageName: 'Pattern Discovery', stageDescription: 'Discovering patterns and correlations in system behavior',
        secondsUntilNextStage: 6900, confidenceLevel: 0.262}, systemHealth: 'Good', predictions: [
        measured('CPU', 'Intel Xeon Gold 6230', 'CPU temperature 61.0 °C', 0),
        // Analysed five minutes ago: an old figure, not the machine's state now.
        {...measured('Memory', 'Memory', 'memory in use 45.2 %', 0), measuredAtMs: Date.now() - 300000},
        measured('GPU', 'NVIDIA RTX A4000', 'GPU temperature 48.0 °C', 0),
        {componentType: 'Disk', componentId: '/', componentName: '/ (Samsung SSD 980)', status: 'not enough data yet', reason: 'no SMART reading for this drive'}],
      componentNames: {CPU: 'Intel Xeon Gold 6230', GPU: 'NVIDIA RTX A4000', DISK: '/ (Samsung SSD 980)'}});
    }
    if (p === '/api/che/summary') {
      return this.send(res, 200, {status: {}, statistics: {}, learningProgress: {}, v2Ensemble: {}, v2Thresholds: {}, v2Feedback: {},
        decisionRecords: {pipelineEnabled: false, earlyWarnings: [], alarms: [], history: []}});
    }
    if (p === '/api/access') {
      return this.send(res, 200, {canChange: !this.refusal, reason: this.refusal || '', adminGroup: 'sudo'});
    }
    if (p === '/api/update/check') {
      if (m !== 'POST') return this.send(res, 405, {error: 'Method Not Allowed'});
      if (this.profile.noFeed) return this.send(res, 503, {error: 'no update feed configured', feedConfigured: false});
      this.planChecked = true;
      this.plan = {channel: 'stable', timestampUnix: Math.floor(Date.now() / 1000) - 3600, components: [
        {name: 'Service', installedVersion: '1.0.0', availableVersion: '1.0.1', packageUrl: 'https://updates.korvalis.invalid/service-1.0.1.zip',
          installType: 'replace', reloadUi: false}]};
      return this.send(res, 200, {updates: this.plan});
    }
    if (p === '/api/update/apply') {
      if (m !== 'POST') return this.send(res, 405, {error: 'Method Not Allowed'});
      if (this.plan.components.length === 0) return this.send(res, 400, {error: 'No update plan available'});
      this.broadcastUpdate('update', {stage: 'checking', message: 'Manual update requested', progress: 0, terminal: false, timestamp: new Date().toISOString()});
      const steps = [['downloading', 'Downloading service package', 0.3], ['applying', 'Replacing files', 0.7], ['completed', 'Update completed successfully', 1]];
      steps.forEach(([stage, msg, prog], i) => setTimeout(() => {
        this.updateEvent(stage, msg, prog, 'service');
        if (stage === 'completed') {
          this.updateEvent('completed', 'Update completed successfully', 1);
          this.plan = {channel: 'stable', timestampUnix: this.plan.timestampUnix, components: []};
        }
      }, 300 * (i + 1)));
      return this.send(res, 200, {status: 'started', updates: this.plan});
    }
    if (p === '/api/update/events') return this.openUpdateEvents(req, res);
    if (p === '/api/version') {
      // Nothing is known to be the latest before the feed was read.
      const read = this.planChecked && !this.profile.noFeed;
      const entry = (v, latest = true) => ({installed: v, isLatest: read ? latest : null});
      const pending = new Set(this.plan.components.map((c) => c.name));
      return this.send(res, 200, {desktop: entry(''), service: entry('1.0.0.0', !pending.has('Service')), lhm: entry('1.0.0'), ui: entry('1.0.0'),
        dlls: entry(''), smartctl: entry('7.3'), updater: entry(''), checkedAt: new Date().toISOString()});
    }
    if (p === '/api/app/version') return this.send(res, 200, {version: '1.0.0'});
    if (p === '/api/config') {
      if (m === 'GET') return this.send(res, 200, this.configDoc());
      if (m !== 'POST') return this.send(res, 405, {error: 'Method Not Allowed'});
      const body = await readBody(req);
      if (!body) return this.send(res, 400, {error: 'Empty body'});
      let updates = {};
      try {
        updates = JSON.parse(body);
      } catch {
        updates = {};
      }
      this.writeConf(updates);
      return this.send(res, 200, this.configDoc());
    }
    if (p === '/health') return this.send(res, 200, 'ok', 'text/plain');
    if (p === '/api/app-conflicts') return this.send(res, 200, {conflicts: []});
    if (p === '/api/inventory') return this.send(res, 200, sample.inventory(this.profile));
    if (p === '/api/refresh-disks') {
      if (m !== 'POST') return this.send(res, 405, {error: 'Method Not Allowed'});
      this.diskRereads = (this.diskRereads || 0) + 1;
      return this.send(res, 200, {status: 'success', message: 'Drives re-read: 1 volume found', volumes: 1});
    }
    if (p === '/api/set-view') {
      if (m !== 'POST') return this.send(res, 405, 'Method Not Allowed', 'text/plain');
      const body = await readBody(req);
      let view = '';
      try {
        view = String(JSON.parse(body).view || '');
      } catch { /* missing */ }
      if (!view) return this.send(res, 400, {error: 'Missing view'});
      this.view = view;
      const top = ['cpu', 'memory', 'gpu', 'network'].includes(view) ? sample.processes(view, this.t(), 10) : null;
      return this.send(res, 200, {success: true, message: `View set to ${view}`, processes: top});
    }
    if (p === '/api/network' || p === '/api/network/inventory' || p === '/api/network/stats') {
      this.view = 'network';
      return this.send(res, 200, sample.snapshotJson(this.machine(), true));
    }
    if (p === '/api/verify-process' && m === 'POST') return this.send(res, 200, {error: 'Process verifier not set'});
    if (p === '/api/system-status') {
      return this.send(res, 200, '{"adminRights":false,"lhmAvailable":true,"smartmonAvailable":true,"cdiAvailable":false,"adv":false,"r0":false,"dcm":false}');
    }
    if (p === '/api/stream') return this.openStream(req, res);
    if (p === '/api/service/stop') return this.send(res, m === 'POST' ? 202 : 405, m === 'POST' ? {ok: true} : 'Method Not Allowed');
    if (m !== 'GET') return this.send(res, 405, 'Method Not Allowed', 'text/plain');
    return this.serveStatic(p, res);
  }

  openStream(req, res) {
    res.writeHead(200, SSE_HEAD);
    res.write('retry: 3000\n\n');
    res.write('data: {"type":"connected"}\n\n');
    if (this.lastTelemetry) res.write(`data: ${this.lastTelemetry}\n\n`);
    this.streams.add(res);
    req.on('close', () => this.streams.delete(res));
  }

  openUpdateEvents(req, res) {
    res.writeHead(200, SSE_HEAD);
    res.write('retry: 3000\n\n');
    const snap = JSON.stringify({installed: {Desktop: '', Service: '1.0.0', LHM: '1.0.0', UI: '1.0.0', Updater: '', updatedAt: new Date().toISOString()},
      updates: this.plan});
    res.write(`event: snapshot\ndata: ${snap}\n\ndata: ${snap}\n\n`);
    const replay = [this.updateCache.general, ...this.updateCache.components.values(), this.updateCache.last].filter(Boolean);
    for (const json of replay) res.write(`event: update\ndata: ${json}\n\ndata: ${json}\n\n`);
    this.updateClients.add(res);
    req.on('close', () => this.updateClients.delete(res));
  }

  serveStatic(routePath, res) {
    let p = routePath === '/' || routePath === '' ? '/index.html' : routePath;
    if (p.split('/').includes('..')) return this.send(res, 404, 'Not Found', 'text/plain');
    let file = path.join(this.ui, p);
    if (!fs.existsSync(file) && p.startsWith('/assets/vendor/')) file = path.join(this.vendor, p.slice('/assets/vendor/'.length));
    if (fs.existsSync(file) && fs.statSync(file).isFile()) {
      const ext = path.extname(file).slice(1).toLowerCase();
      return this.send(res, 200, fs.readFileSync(file), MIME[ext] || 'application/octet-stream');
    }
    if (!p.includes('.')) return this.send(res, 200, fs.readFileSync(path.join(this.ui, 'index.html')), 'text/html');
    return this.send(res, 404, 'Not Found', 'text/plain');
  }
}

// Stand-alone: serve the source tree (or --ui DIR) with a few sample alerts.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, dflt) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : dflt;
  };
  const stub = new StubServer({ui: arg('--ui'), frameMs: 1000, alertsMs: 5000});
  stub.addAlert();
  stub.addAlert({severity: 'critical', type: 'critical', title: 'Drive /home almost full', component: 'Disk', componentId: '/home',
    message: 'Only 4 % of the volume is free.', alertType: 'threshold', currentValue: 96, thresholdValue: 90});
  await stub.start(Number(arg('--port', 0)));
  console.log(`Korvalis UI stub serving ${stub.ui} at ${stub.url}`);
}
