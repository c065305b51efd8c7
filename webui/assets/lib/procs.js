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
  // Disk rates arrive in MiB/s (bytes/s / 2^20), as the volumes' are, network rates in Mbit/s
  // (bytes/s / 125000), as the adapters' are, in every list. An unmeasured disk rate is 0 in the
  // message with diskMeasured false: shown as not measured, never as 0.
  disk: {label: 'Disk MiB/s', num: true, get: (p) => diskRate(p, p.diskIoMbps)},
  diskRead: {label: 'Read MiB/s', num: true, get: (p) => diskRate(p, p.diskReadMbps)},
  diskWrite: {label: 'Write MiB/s', num: true, get: (p) => diskRate(p, p.diskWriteMbps)},
  network: {label: 'Network Mbit/s', num: true, get: (p) => fmt(p.networkIoMbps, 3)},
  recv: {label: 'Received Mbit/s', num: true, get: (p) => fmt(p.networkRecvMbps, 3)},
  send: {label: 'Sent Mbit/s', num: true, get: (p) => fmt(p.networkSendMbps, 3)},
  connections: {label: 'Connections', num: true, get: (p) => fmt(p.connectionsCount, 0)},
};

const NOT_MEASURED_WHY = 'No disk rate for this process: the service may not read its storage counters (/proc/PID/io), '
  + 'as for another user\'s process when the service does not run as root or on a kernel without task I/O accounting, '
  + 'or it has read them only once so far.';

// Two decimals, and a rate too small for them is not shown as none.
function diskRate(p, mibPerSec) {
  // One line in a narrow column: a non-breaking space.
  if (p.diskMeasured !== true) return h('span', {class: 'note', title: NOT_MEASURED_WHY}, 'not\u00a0measured');
  const n = num(mibPerSec);
  return n > 0 && n < 0.005 ? '< 0.01' : fmt(n, 2);
}

// The columns of each kind of list on the pages that show one.
const BY_KIND = {
  cpu: ['name', 'pid', 'cpu', 'memory', 'network'],
  memory: ['name', 'pid', 'memory', 'cpu', 'network'],
  gpu: ['name', 'pid', 'gpu', 'gpuMemory', 'cpu', 'memory'],
  disk: ['name', 'pid', 'diskRead', 'diskWrite', 'disk', 'cpu', 'memory'],
  network: ['name', 'pid', 'recv', 'send', 'connections', 'cpu'],
};
// The Processes page shows each process's disk rate in its CPU and memory lists too, so a
// process the disk list leaves out (its rate not measured) is seen there, marked.
const WITH_DISK = {
  ...BY_KIND,
  cpu: ['name', 'pid', 'cpu', 'memory', 'disk', 'network'],
  memory: ['name', 'pid', 'memory', 'cpu', 'disk', 'network'],
};

export function processTable(kind, processes, {withDisk = false} = {}) {
  if (!Array.isArray(processes) || processes.length === 0) {
    if (kind === 'disk') {
      return h('p', {class: 'empty'}, 'No process read from or wrote to storage in the last few seconds. Processes whose '
        + 'disk rates the service could not measure are not in this list: the CPU and Memory lists mark them "not measured".');
    }
    return h('p', {class: 'empty'}, 'No processes reported.');
  }
  const columns = (withDisk ? WITH_DISK : BY_KIND)[kind];
  return table(columns.map((k) => COLUMNS[k]), processes, {class: 'processes', 'data-kind': kind});
}
