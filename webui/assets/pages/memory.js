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
          // The service's "page file" figures are the commit limit (RAM and swap as the kernel
          // counts them) and the commit charge; neither is swap, and Linux lets the charge pass
          // the limit unless strict overcommit is on, so no fill bar.
          h('h3', null, 'Commit charge'),
          num(r.pageFileTotalMb) > 0
            ? h('div', {class: 'stats'},
              stat('Committed', mb(num(r.committedMb) > 0 ? r.committedMb : r.pageFileUsageMb)),
              stat('Commit limit', mb(r.pageFileTotalMb)))
            : h('p', {class: 'na'}, confirmed ? 'Commit figures: not available on this machine' : 'waiting for data…'));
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
