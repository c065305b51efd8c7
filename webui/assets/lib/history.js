// The last minutes of the live stream, kept per chart across page changes.

import {live} from './stream.js';
import {realGpus} from './dom.js';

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

function record(frame) {
  const s = frame.sensors;
  const now = Date.now() / 1000;
  for (const [id, spec] of Object.entries(CHART_DEFS)) {
    const values = spec.series.map((ser) => {
      try {
        return ser.get(s);
      } catch {
        return undefined;
      }
    });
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
    for (const fn of watchers.get(id)) fn(d);
  }
}

live.subscribe(record);

export function series(id) {
  return data.get(id);
}

// fn(data) after every new point of chart `id`; returns the function that stops it.
export function watch(id, fn) {
  watchers.get(id).add(fn);
  return () => watchers.get(id).delete(fn);
}
