// GPU page: load, clocks, temperatures, memory and fans of every GPU, and the GPU processes.

import {h, fill, stat, optStat, meter, fmt, temp, mb, num, waiting, card, kv, realGpus} from '../lib/dom.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';
import {processTable} from '../lib/procs.js';

const pos = (v) => (num(v) > 0 ? v : undefined);

function gpuCard(g) {
  const fans = Array.isArray(g.fanSpeeds) ? g.fanSpeeds : [];
  return card(g.deviceId || 'GPU',
    h('div', {class: 'stats'},
      stat('Load', fmt(g.utilizationPercent), '%'),
      stat('Temperature', temp(g.temperatureCelsius)),
      optStat('Hot spot', temp(pos(g.hotSpotTemperatureCelsius))),
      stat('VRAM used', mb(pos(g.vramUsageMb))),
      optStat('Power', fmt(pos(g.powerWatts)), 'W')),
    meter(g.utilizationPercent),
    h('h3', null, 'Clocks and engines'),
    kv([
      ['Core clock', pos(g.coreClockMhz) && `${fmt(g.coreClockMhz, 0)} MHz`],
      ['Memory clock', pos(g.memoryClockMhz) && `${fmt(g.memoryClockMhz, 0)} MHz`],
      ['Shader clock', pos(g.shaderClockMhz) && `${fmt(g.shaderClockMhz, 0)} MHz`],
      ['Memory controller', pos(g.memoryControllerLoadPercent) && `${fmt(g.memoryControllerLoadPercent)} %`],
      ['Bus interface', pos(g.busInterfaceLoadPercent) && `${fmt(g.busInterfaceLoadPercent)} %`],
      ['Video engine', pos(g.videoEngineLoadPercent) && `${fmt(g.videoEngineLoadPercent)} %`],
      ['Voltage', pos(g.voltageVolts) && `${fmt(g.voltageVolts, 3)} V`],
      ['Fans', fans.length ? fans.map((f) => `${f.fanId}: ${fmt(f.rpm, 0)} rpm`).join(', ') : 'not available on this machine'],
    ]));
}

export default {
  id: 'gpu',
  title: 'GPU',
  view: 'gpu',
  mount(el) {
    const load = chart('gpuLoad');
    const heat = chart('gpuTemp');
    const cards = h('div', {class: 'grid wide'});
    const charts = h('div', {class: 'grid wide'}, card('Load', load.el), card('Temperature', heat.el));
    const procs = h('div');
    el.append(
      pageHead('GPU', 'Graphics load, memory, clocks and temperatures.'),
      h('div', {class: 'stack'},
        cards,
        charts,
        card('GPU processes', procs)));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(cards, card('GPU', waiting()));
        fill(procs, waiting());
        return;
      }
      const gpus = realGpus(frame.sensors.gpus);
      charts.hidden = !(Array.isArray(gpus) && gpus.length);
      if (Array.isArray(gpus) && gpus.length) fill(cards, gpus.map(gpuCard));
      else fill(cards, card('GPU', absent('GPU', confirmed)));
      const list = frame.gpuProcesses;
      if (list && Array.isArray(list.processes)) fill(procs, processTable('gpu', list.processes.slice(0, 15)));
      else fill(procs, confirmed ? h('p', {class: 'empty'}, 'No GPU process list in the stream.') : waiting());
    });
    return () => {
      stop();
      load.stop();
      heat.stop();
    };
  },
};
