// Overview of the live stream in the service's dashboard view.

import {h, fill, stat, optStat, meter, fmt, mb, gb, temp, mbps, num, duration, waiting, notAvailable, realGpus, NO_ADAPTERS} from '../lib/dom.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';

const first = (list) => (Array.isArray(list) && list.length > 0 ? list[0] : null);

function section(title, link, ...children) {
  return h('section', {class: 'card'},
    h('h2', null, title, link ? h('a', {href: link[0]}, link[1]) : null), ...children);
}

export default {
  id: 'dashboard',
  title: 'Dashboard',
  view: 'dashboard',
  mount(el) {
    const charts = {
      cpu: chart('cpuLoad'), ram: chart('ramLoad'), gpu: chart('gpuLoad'), net: chart('netRate'), board: chart('boardTemp'),
    };
    const slots = {sys: h('div', {'data-role': 'system'}), cpu: h('div'), ram: h('div'), gpu: h('div'), disk: h('div'), net: h('div'), board: h('div')};
    el.append(
      pageHead('Dashboard', 'Live figures of this machine; charts keep the last five minutes.', slots.sys),
      h('div', {class: 'grid'},
        section('CPU', ['#/cpu', 'per core →'], slots.cpu, charts.cpu.el),
        section('Memory', ['#/memory', 'details →'], slots.ram, charts.ram.el),
        section('GPU', ['#/gpu', 'details →'], slots.gpu, charts.gpu.el),
        section('Storage', ['#/storage', 'drives and SMART →'], slots.disk),
        section('Network', ['#/network', 'adapters →'], slots.net, charts.net.el),
        section('Motherboard', ['#/motherboard', 'fans and voltages →'], slots.board, charts.board.el)));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        for (const s of Object.values(slots)) fill(s, waiting());
        return;
      }
      const s = frame.sensors;

      // Time since boot (/proc/uptime) and the processes running (/proc), read with this frame.
      const sys = s.system;
      if (sys && (num(sys.uptimeSeconds) !== undefined || num(sys.processCount) !== undefined)) {
        const up = stat('Up for', duration(sys.uptimeSeconds));
        const procs = stat('Processes', fmt(sys.processCount, 0));
        Object.assign(up.dataset, {role: 'uptime', seconds: String(num(sys.uptimeSeconds) ?? '')});
        Object.assign(procs.dataset, {role: 'process-count', count: String(num(sys.processCount) ?? '')});
        fill(slots.sys, h('div', {class: 'stats'}, up, procs));
      } else {
        fill(slots.sys, confirmed ? h('p', {class: 'na'}, 'Uptime and process count: not read') : null);
      }

      if (s.cpu) {
        const c = s.cpu;
        fill(slots.cpu,
          h('div', {class: 'stats'},
            stat('Load', fmt(c.utilizationPercent), '%'),
            stat('Temperature', temp(c.temperatureCelsius)),
            stat('Clock', fmt(c.frequencyGhz, 2), 'GHz')),
          meter(c.utilizationPercent));
      } else {
        fill(slots.cpu, absent('CPU figures', confirmed));
      }

      if (s.ram) {
        const r = s.ram;
        fill(slots.ram,
          h('div', {class: 'stats'},
            stat('In use', fmt(r.utilizationPercent), '%'),
            stat('Available', mb(r.availableMb))),
          meter(r.utilizationPercent));
      } else {
        fill(slots.ram, absent('Memory figures', confirmed));
      }

      const g = first(realGpus(s.gpus));
      charts.gpu.el.hidden = !g;
      if (g) {
        fill(slots.gpu,
          h('div', {class: 'stats'},
            stat('Load', fmt(g.utilizationPercent), '%'),
            stat('Temperature', temp(g.temperatureCelsius)),
            stat('VRAM used', mb(g.vramUsageMb))),
          h('p', {class: 'note'}, g.deviceId));
      } else {
        fill(slots.gpu, absent('GPU', confirmed));
      }

      const sum = s.storageSummary;
      if (sum) {
        const letters = Array.isArray(s.storageDriveLetters) ? s.storageDriveLetters : [];
        const count = num(sum.diskCount) || 0;
        fill(slots.disk, count === 0 && letters.length === 0 ? notAvailable('Storage summary') : [
          h('div', {class: 'stats'},
            stat('Used', gb(sum.totalUsedGB)),
            stat('Free', gb(sum.totalFreeGB)),
            stat('Total', gb(sum.totalCapacityGB)),
            stat('Drives', fmt(sum.diskCount, 0)),
            stat('Avg. temp.', num(sum.avgTemp) > 0 ? temp(sum.avgTemp) : undefined)),
          meter(num(sum.usagePercent)),
          // The share df gives: used of what users can reach (used + available), per volume and
          // for several together.
          h('p', {class: 'note', 'data-role': 'storage-share'}, `${fmt(sum.usagePercent)} % used`,
            letters.length === 1 ? ` of ${letters[0]}` : letters.length ? ` of ${letters.join(', ')} together` : '',
            ' (as df counts it)'),
        ]);
      } else {
        fill(slots.disk, absent('Storage summary', confirmed));
      }

      const n = first(s.networkAdapters);
      charts.net.el.hidden = !n;
      if (n) {
        fill(slots.net,
          h('div', {class: 'stats'},
            stat('Download', mbps(n.downloadMbps)),
            stat('Upload', mbps(n.uploadMbps)),
            optStat('Latency', num(n.latencyMs) > 0 ? `${fmt(n.latencyMs)} ms` : undefined)),
          h('p', {class: 'note'}, [n.adapterName || n.adapterId, n.connectionType].filter(Boolean).join(' · ')));
      } else {
        fill(slots.net, confirmed ? h('p', {class: 'na', 'data-role': 'no-adapters'}, NO_ADAPTERS) : waiting());
      }

      const m = s.motherboard;
      if (m) {
        const fans = [...(m.enhancedFans || []), ...(m.systemFans || [])];
        const temps = [['Chipset', m.chipsetTemperatureCelsius], ['PCH', m.pchTemperatureCelsius],
          ['System', m.systemTemperatureCelsius]].filter(([, v]) => num(v) > 0);
        charts.board.el.hidden = temps.length === 0;
        fill(slots.board,
          temps.length ? h('div', {class: 'stats'}, temps.map(([k, v]) => stat(k, temp(v))))
            : notAvailable('Board temperatures'),
          fans.length ? h('div', {class: 'stats'}, fans.map((f, i) => stat(`Fan ${i + 1}`, fmt(f.rpm, 0), 'rpm')))
            : notAvailable('Fan sensors'),
          h('p', {class: 'note'}, `${fmt(m.voltageSensorsCount, 0) || 0} voltage sensors · ${fmt(m.sensorsTotal, 0) || 0} board sensors in all`));
      } else {
        charts.board.el.hidden = true;
        fill(slots.board, absent('Motherboard sensors', confirmed));
      }
    });

    return () => {
      stop();
      for (const c of Object.values(charts)) c.stop();
    };
  },
};
