// The last minutes of telemetry per chart, kept across page changes: the service's kept history
// when the UI loads, then the live stream.

import {live} from './stream.js';
import {realGpus} from './dom.js';
import {getJson} from './api.js';

export const WINDOW_SECONDS = 300;

const pos = (v) => (typeof v === 'number' && v > 0 ? v : undefined);
const val = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const first = (list) => (Array.isArray(list) && list.length > 0 ? list[0] : undefined);
const gpu0 = (s) => first(realGpus(s.gpus)) || {};

function sum(list, key) {
  if (!Array.isArray(list) || list.length === 0) return undefined;
  let total = 0;
  let seen = false;
  for (const d of list) {
    if (typeof d[key] === 'number') {
      total += d[key];
      seen = true;
    }
  }
  return seen ? total : undefined;
}

// What each chart plots. `get` reads one value from a frame's "sensors" object; a frame that
// gives no value for any series of a chart adds no point to it.
export const CHART_DEFS = {
  cpuLoad: {title: 'CPU load', unit: '%', max: 100, series: [
    {label: 'Total', get: (s) => val(s.cpu && s.cpu.utilizationPercent)}]},
  cpuTemp: {title: 'CPU temperature', temp: true, series: [
    {label: 'Package', get: (s) => pos(s.cpu && s.cpu.temperatureCelsius)}]},
  ramLoad: {title: 'Memory in use', unit: '%', max: 100, series: [
    {label: 'Used', get: (s) => val(s.ram && s.ram.utilizationPercent)}]},
  gpuLoad: {title: 'GPU load', unit: '%', max: 100, series: [
    {label: 'Load', get: (s) => val(gpu0(s).utilizationPercent)}]},
  gpuTemp: {title: 'GPU temperature', temp: true, series: [
    {label: 'Core', get: (s) => pos(gpu0(s).temperatureCelsius)},
    {label: 'Hot spot', get: (s) => pos(gpu0(s).hotSpotTemperatureCelsius)}]},
  netRate: {title: 'Network', unit: 'Mbit/s', series: [
    {label: 'Download', get: (s) => val(first(s.networkAdapters) && first(s.networkAdapters).downloadMbps)},
    {label: 'Upload', get: (s) => val(first(s.networkAdapters) && first(s.networkAdapters).uploadMbps)}]},
  boardTemp: {title: 'Board temperatures', temp: true, series: [
    {label: 'Chipset', get: (s) => pos(s.motherboard && s.motherboard.chipsetTemperatureCelsius)},
    {label: 'PCH', get: (s) => pos(s.motherboard && s.motherboard.pchTemperatureCelsius)},
    {label: 'System', get: (s) => pos(s.motherboard && s.motherboard.systemTemperatureCelsius)}]},
  diskIo: {title: 'Disk throughput', unit: 'MiB/s', series: [
    {label: 'Read', get: (s) => sum(s.storageDevices, 'readSpeedMbps')},
    {label: 'Write', get: (s) => sum(s.storageDevices, 'writeSpeedMbps')}]},
};

// id -> {x: [seconds], ys: [[values per series]]}
const data = new Map();
const watchers = new Map();

for (const id of Object.keys(CHART_DEFS)) {
  data.set(id, {x: [], ys: CHART_DEFS[id].series.map(() => [])});
  watchers.set(id, new Set());
}

// Points further apart than this are not joined by a line.
const GAP_SECONDS = 15;

function valuesOf(spec, s) {
  return spec.series.map((ser) => {
    try {
      return ser.get(s);
    } catch {
      return undefined;
    }
  });
}

function notify(id) {
  for (const fn of watchers.get(id)) fn(data.get(id));
}

function record(frame) {
  const s = frame.sensors;
  const now = Date.now() / 1000;
  for (const [id, spec] of Object.entries(CHART_DEFS)) {
    const values = valuesOf(spec, s);
    const d = data.get(id);
    if (values.every((v) => v === undefined)) {
      // Another view's frame: break the line once rather than join points across the gap.
      const last = d.x.length - 1;
      if (last < 0 || d.ys.every((y) => y[last] === null)) continue;
      values.fill(undefined);
    }
    d.x.push(now);
    values.forEach((v, i) => d.ys[i].push(v === undefined ? null : v));
    let drop = 0;
    while (drop < d.x.length && d.x[drop] < now - WINDOW_SECONDS) drop += 1;
    if (drop > 0) {
      d.x.splice(0, drop);
      d.ys.forEach((y) => y.splice(0, drop));
    }
    notify(id);
  }
}

// A kept snapshot with the adapter and GPU the live frames chart first (the history lists them
// in its own order), so one line never switches between devices. The history names an adapter
// by its name only; the live frame by its id and name.
function aligned(snap, ref) {
  const s = {...snap};
  const adapter = ref && first(ref.networkAdapters);
  if (adapter && Array.isArray(s.networkAdapters)) {
    const same = (a) => (a.adapterId && adapter.adapterId ? a.adapterId === adapter.adapterId : a.adapterName === adapter.adapterName);
    s.networkAdapters = s.networkAdapters.filter(same);
  }
  const gpu = ref && first(realGpus(ref.gpus));
  if (gpu && gpu.deviceId && Array.isArray(s.gpus)) s.gpus = s.gpus.filter((g) => g.deviceId === gpu.deviceId);
  return s;
}

// Puts the kept points [[seconds, sensors]] (oldest first) before the live ones.
export function prependHistory(points, ref) {
  const now = Date.now() / 1000;
  for (const [id, spec] of Object.entries(CHART_DEFS)) {
    const d = data.get(id);
    const until = d.x.length ? d.x[0] : Infinity;
    const hx = [];
    const hys = spec.series.map(() => []);
    const push = (t, values) => {
      hx.push(t);
      values.forEach((v, i) => hys[i].push(v === undefined ? null : v));
    };
    for (const [t, sensors] of points) {
      if (!(t >= now - WINDOW_SECONDS && t < until)) continue;
      const values = valuesOf(spec, aligned(sensors, ref));
      if (values.every((v) => v === undefined)) continue;
      if (hx.length && t - hx[hx.length - 1] > GAP_SECONDS) push(hx[hx.length - 1] + 1, []);
      push(t, values);
    }
    if (hx.length === 0) continue;
    if (d.x.length && d.x[0] - hx[hx.length - 1] > GAP_SECONDS) push(hx[hx.length - 1] + 1, []);
    d.x = hx.concat(d.x);
    d.ys = d.ys.map((y, i) => hys[i].concat(y));
    notify(id);
  }
}

// The first live frame, or null when none came within a few seconds.
function firstFrame() {
  if (live.last) return Promise.resolve(live.last);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      off();
      resolve(null);
    }, 5000);
    const off = live.subscribe((f) => {
      clearTimeout(timer);
      off();
      resolve(f);
    });
  });
}

// Without a history (an error, an older service) the charts start with the live points.
async function loadHistory() {
  const r = await getJson(`/api/telemetry/history?seconds=${WINDOW_SECONDS}`);
  if (!r.ok || !Array.isArray(r.data.snapshots)) return;
  const ref = await firstFrame();
  const points = [];
  for (const snap of r.data.snapshots) {
    const t = Date.parse(snap && snap.timestamp) / 1000;
    if (Number.isFinite(t)) points.push([t, snap]);
  }
  prependHistory(points, ref && ref.sensors);
}

live.subscribe(record);
loadHistory();

export function series(id) {
  return data.get(id);
}

// fn(data) after every new point of chart `id`; returns the function that stops it.
export function watch(id, fn) {
  watchers.get(id).add(fn);
  return () => watchers.get(id).delete(fn);
}
