// Memory page: use, swap, commit charge, module details and the processes using most memory.

import {h, fill, stat, meter, fmt, mb, num, waiting, card, kv, table} from '../lib/dom.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';
import {processTable} from '../lib/procs.js';

// A total of 0 is a real figure (no swap configured); a missing key means the service sent none.
function swapFigures(r, confirmed) {
  const total = num(r.swapTotalMb);
  if (total === undefined) {
    return h('p', {class: 'na'}, confirmed ? 'Swap figures: not available' : 'waiting for data…');
  }
  if (total === 0) return h('p', null, 'Swap: none');
  const used = Math.min(num(r.swapUsedMb) ?? 0, total);
  return h('div', null,
    h('div', {class: 'stats'}, stat('Swap used', `${mb(used)} of ${mb(total)}`)),
    meter(used / total * 100));
}

// The kernel's commit charge (Committed_AS) beside its commit limit (CommitLimit). Linux lets
// the charge pass the limit unless strict overcommit is on, so it is shown as a figure with how
// far it is past the limit, never as a bar that stops at it.
function commitFigures(r, confirmed) {
  const limit = num(r.commitLimitMb) ?? num(r.pageFileTotalMb);
  const committed = num(r.committedMb);
  if (!(limit > 0) && !(committed > 0)) {
    return h('p', {class: 'na'}, confirmed ? 'Commit figures: not available on this machine' : 'waiting for data…');
  }
  const over = committed > 0 && limit > 0 && committed > limit;
  return h('div', null,
    h('div', {class: 'stats', 'data-commit': over ? 'over' : 'within'},
      stat('Committed', committed > 0 ? mb(committed) : 'not available'),
      stat('Commit limit', limit > 0 ? mb(limit) : 'not available')),
    over
      ? h('p', {class: 'note', 'data-role': 'overcommit'},
        `${mb(committed - limit)} past the commit limit: the kernel allows this unless strict overcommit is on (vm.overcommit_memory = 2).`)
      : null);
}

export default {
  id: 'memory',
  title: 'Memory',
  view: 'memory',
  mount(el) {
    const load = chart('ramLoad');
    const summary = h('div');
    const modules = h('div');
    const procs = h('div');
    el.append(
      pageHead('Memory', 'Physical memory, swap, commit charge and installed modules.'),
      h('div', {class: 'stack'},
        h('div', {class: 'grid wide'}, card('Use', summary, load.el), card('Modules', modules)),
        card('Processes by memory', procs)));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(summary, waiting());
        fill(modules, waiting());
        fill(procs, waiting());
        return;
      }
      const r = frame.sensors.ram;
      if (!r) {
        fill(summary, absent('Memory figures', confirmed));
        fill(modules, absent('Memory modules', confirmed));
      } else {
        fill(summary,
          h('div', {class: 'stats'},
            stat('In use', fmt(r.utilizationPercent), '%'),
            stat('Used', mb(r.usedMb)),
            stat('Available', mb(r.availableMb)),
            stat('Total', mb(r.totalMb))),
          meter(r.utilizationPercent),
          h('h3', null, 'Swap'),
          swapFigures(r, confirmed),
          h('h3', null, 'Commit charge'),
          commitFigures(r, confirmed));
        const list = Array.isArray(r.modules) ? r.modules : [];
        // Only what the machine reports; with nothing at all, one line says so.
        const known = (v) => (v && !/^(unknown|n\/a)$/i.test(String(v).trim()) ? v : undefined);
        const facts = [['Type', known(r.memoryType)], ['Speed', known(r.memorySpeed)], ['Maker', known(r.memoryManufacturer)],
          ['Form factor', known(r.memoryFormFactor)], ['Modules', num(r.moduleCount) > 0 ? fmt(r.moduleCount, 0) : undefined],
          ['Banks', num(r.bankCount) > 0 ? fmt(r.bankCount, 0) : undefined]];
        fill(modules,
          facts.some(([, v]) => v !== undefined) ? kv(facts) : null,
          list.length
            ? table([
              {label: 'Slot', get: (m) => m.bankLabel},
              {label: 'Capacity', get: (m) => m.capacity},
              {label: 'Type', get: (m) => m.memoryType},
              {label: 'Speed', num: true, get: (m) => (m.configuredSpeed || m.ratedSpeed) && `${fmt(m.configuredSpeed || m.ratedSpeed, 0)} MT/s`},
              {label: 'Maker', get: (m) => m.manufacturer},
              {label: 'Part number', get: (m) => m.partNumber},
            ], list)
            : absent('Module details', confirmed));
      }
      const p = frame.memoryProcesses;
      if (p && Array.isArray(p.processes)) fill(procs, processTable('memory', p.processes.slice(0, 15)));
      else fill(procs, confirmed ? h('p', {class: 'empty'}, 'No process list in the stream.') : waiting());
    });
    return () => {
      stop();
      load.stop();
    };
  },
};
