// Process tables over ProcessMetrics objects (protobuf JSON: 64-bit figures arrive as text).

import {h, table, fmt, mb, num} from './dom.js';

const COLUMNS = {
  name: {label: 'Process', get: (p) => h('span', {title: p.executablePath || ''}, p.name || '?')},
  pid: {label: 'PID', num: true, get: (p) => fmt(p.pid, 0)},
  // A share of the whole machine: one busy core of eight reads 12.5.
  cpu: {label: 'CPU (% of all CPUs)', num: true, get: (p) => fmt(p.cpuPercent)},
  // Process memory figures arrive in MiB.
  memory: {label: 'Memory', num: true, get: (p) => mb(p.memoryMb)},
  gpu: {label: 'GPU %', num: true, get: (p) => fmt(p.gpuPercent)},
  gpuMemory: {label: 'GPU memory', num: true, get: (p) => (num(p.gpuMemoryMb) > 0 ? mb(p.gpuMemoryMb) : undefined)},
  // Disk rates arrive in MiB/s (bytes/s / 2^20), network rates in Mbit/s (bytes/s / 125000) in
  // every list, as the adapters' are.
  disk: {label: 'Disk MiB/s', num: true, get: (p) => fmt(p.diskIoMbps, 2)},
  network: {label: 'Network Mbit/s', num: true, get: (p) => fmt(p.networkIoMbps, 3)},
  recv: {label: 'Received Mbit/s', num: true, get: (p) => fmt(p.networkRecvMbps, 3)},
  send: {label: 'Sent Mbit/s', num: true, get: (p) => fmt(p.networkSendMbps, 3)},
  connections: {label: 'Connections', num: true, get: (p) => fmt(p.connectionsCount, 0)},
};

const BY_KIND = {
  // No per-process disk rate is measured on this platform: the field is always 0, so the CPU
  // and memory lists leave the column out and the disk list stays empty.
  cpu: ['name', 'pid', 'cpu', 'memory', 'network'],
  memory: ['name', 'pid', 'memory', 'cpu', 'network'],
  gpu: ['name', 'pid', 'gpu', 'gpuMemory', 'cpu', 'memory'],
  disk: ['name', 'pid', 'disk', 'cpu', 'memory'],
  network: ['name', 'pid', 'recv', 'send', 'connections', 'cpu'],
};

export function processTable(kind, processes) {
  if (!Array.isArray(processes) || processes.length === 0) {
    if (kind === 'disk') return h('p', {class: 'empty'}, 'Per-process disk rates are not measured on this machine.');
    return h('p', {class: 'empty'}, 'No processes reported.');
  }
  return table(BY_KIND[kind].map((k) => COLUMNS[k]), processes, {class: 'processes', 'data-kind': kind});
}
