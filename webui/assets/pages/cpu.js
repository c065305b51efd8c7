// CPU page: per-core load and temperatures, clocks, power and the busiest processes.

import {h, fill, stat, optStat, meter, fmt, temp, num, waiting, card} from '../lib/dom.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';
import {processTable} from '../lib/procs.js';

export default {
  id: 'cpu',
  title: 'CPU',
  view: 'cpu',
  mount(el) {
    const load = chart('cpuLoad');
    const heat = chart('cpuTemp');
    const summary = h('div');
    const heatNote = h('div');
    const cores = h('div');
    const procs = h('div');
    el.append(
      pageHead('CPU', 'Load per core, clock, temperature and power.'),
      h('div', {class: 'stack'},
        h('div', {class: 'grid wide'},
          card('Overview', summary, load.el),
          card('Temperature', heatNote, heat.el)),
        card('Cores', cores),
        card('Busiest processes', procs)));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(summary, waiting());
        fill(cores, waiting());
        fill(procs, waiting());
        return;
      }
      const c = frame.sensors.cpu;
      if (!c) {
        fill(summary, absent('CPU figures', confirmed));
        fill(cores, absent('Per-core figures', confirmed));
      } else {
        fill(summary,
          h('div', {class: 'stats'},
            stat('Load', fmt(c.utilizationPercent), '%'),
            stat('Temperature', temp(c.temperatureCelsius)),
            stat('Clock', fmt(c.frequencyGhz, 2), 'GHz'),
            optStat('Voltage', fmt(c.voltageVolts, 3), 'V'),
            optStat('Power', fmt(c.powerWatts), 'W'),
            optStat('Fan', num(c.fanRpm) ? fmt(c.fanRpm, 0) : undefined, 'rpm')),
          meter(c.utilizationPercent));
        const hasTemp = num(c.temperatureCelsius) > 0;
        heat.el.hidden = !hasTemp;
        fill(heatNote, hasTemp ? null : absent('CPU temperature', confirmed));
        const usages = Array.isArray(c.coreUsages) ? c.coreUsages : [];
        const temps = Array.isArray(c.coreTemperatures) ? c.coreTemperatures : [];
        if (usages.length === 0) {
          fill(cores, absent('Per-core load', confirmed));
        } else {
          fill(cores,
            h('div', {class: 'cores', 'data-cores': usages.length},
              usages.map((u, i) => h('div', {class: 'core'},
                h('span', {class: 'n'}, `Core ${i}`), meter(u),
                h('span', {class: 'p'}, `${fmt(u, 0)} %`)))),
            temps.length
              ? h('div', null, h('h3', null, 'Core temperatures'),
                h('div', {class: 'stats'}, temps.map((t, i) => stat(`Core ${i}`, temp(t)))))
              : h('p', {class: 'note'}, confirmed ? 'Per-core temperatures are not available on this machine.' : ''));
        }
      }
      const list = frame.cpuProcesses;
      if (list && Array.isArray(list.processes)) fill(procs, processTable('cpu', list.processes.slice(0, 15)));
      else fill(procs, confirmed ? h('p', {class: 'empty'}, 'No process list in the stream.') : waiting());
    });
    return () => {
      stop();
      load.stop();
      heat.stop();
    };
  },
};
