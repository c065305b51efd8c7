// Motherboard page: board temperatures, fans, voltages and the other board sensors.

import {h, fill, stat, fmt, temp, num, waiting, card, table, notAvailable, yesNo} from '../lib/dom.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';

function list(title, rows, columns) {
  return card(title, Array.isArray(rows) && rows.length ? table(columns, rows) : notAvailable(title));
}

export default {
  id: 'motherboard',
  title: 'Motherboard',
  view: 'motherboard',
  mount(el) {
    const heat = chart('boardTemp');
    const temps = h('div');
    const fans = h('div');
    const rest = h('div', {class: 'grid wide'});
    el.append(
      pageHead('Motherboard', 'Board temperatures, fans, voltages and controller sensors.'),
      h('div', {class: 'stack'},
        h('div', {class: 'grid wide'}, card('Temperatures', temps, heat.el), card('Fans', fans)),
        rest));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(temps, waiting());
        fill(fans, waiting());
        fill(rest);
        return;
      }
      const m = frame.sensors.motherboard;
      if (!m) {
        heat.el.hidden = true;
        fill(temps, absent('Board sensors', confirmed));
        fill(fans, absent('Fan sensors', confirmed));
        fill(rest);
        return;
      }
      const t = [['Chipset', m.chipsetTemperatureCelsius], ['PCH', m.pchTemperatureCelsius], ['System', m.systemTemperatureCelsius]]
        .filter(([, v]) => num(v) > 0);
      heat.el.hidden = t.length === 0;
      fill(temps, t.length ? h('div', {class: 'stats'}, t.map(([k, v]) => stat(k, temp(v)))) : notAvailable('Board temperatures'));
      const f = [...(m.enhancedFans || []), ...(m.systemFans || [])];
      fill(fans, f.length ? h('div', {class: 'stats'}, f.map((x, i) => stat(`Fan ${i + 1}`, fmt(x.rpm, 0), 'rpm'))) : notAvailable('Fan sensors'));
      const mark = (v) => (v ? yesNo(v) : undefined);
      fill(rest,
        list('Voltages', m.voltageSensors, [
          {label: 'Sensor', get: (v) => v.name},
          {label: 'Now', num: true, get: (v) => `${fmt(v.voltageVolts, 3)} V`},
          {label: 'Min', num: true, get: (v) => v.minVoltage && `${fmt(v.minVoltage, 3)} V`},
          {label: 'Max', num: true, get: (v) => v.maxVoltage && `${fmt(v.maxVoltage, 3)} V`},
          {label: 'Source', get: (v) => v.dataSource}]),
        m.vrmSensors ? list('VRM', m.vrmSensors, [
          {label: 'Sensor', get: (v) => v.name},
          {label: 'Temperature', num: true, get: (v) => temp(v.temperatureCelsius)},
          {label: 'Voltage', num: true, get: (v) => v.voltageVolts && `${fmt(v.voltageVolts, 3)} V`},
          {label: 'Current', num: true, get: (v) => v.currentAmperes && `${fmt(v.currentAmperes, 2)} A`},
          {label: 'Power', num: true, get: (v) => v.powerWatts && `${fmt(v.powerWatts)} W`}]) : null,
        m.controlSensors ? list('Fan controls', m.controlSensors, [
          {label: 'Control', get: (v) => v.name},
          {label: 'Type', get: (v) => v.controlType},
          {label: 'Duty', num: true, get: (v) => v.percentage && `${fmt(v.percentage)} %`},
          {label: 'Controllable', get: (v) => mark(v.isControllable)}]) : null,
        m.clockSensors ? list('Clocks', m.clockSensors, [
          {label: 'Clock', get: (v) => v.name},
          {label: 'Type', get: (v) => v.clockType},
          {label: 'Frequency', num: true, get: (v) => v.frequencyMhz && `${fmt(v.frequencyMhz, 0)} MHz`}]) : null,
        m.loadSensors ? list('Loads', m.loadSensors, [
          {label: 'Load', get: (v) => v.loadType},
          {label: 'Now', num: true, get: (v) => v.loadPercent && `${fmt(v.loadPercent)} %`},
          {label: 'Max', num: true, get: (v) => v.maxLoadPercent && `${fmt(v.maxLoadPercent)} %`}]) : null,
        m.dataSensors ? list('Data', m.dataSensors, [
          {label: 'Sensor', get: (v) => v.name},
          {label: 'Type', get: (v) => v.dataType},
          {label: 'Rate', num: true, get: (v) => v.rateMbps && `${fmt(v.rateMbps, 2)} Mbit/s`}]) : null,
        card('Sensor count', h('p', null, `${fmt(m.sensorsTotal, 0) || 0} board sensors, ${fmt(m.voltageSensorsCount, 0) || 0} voltage sensors, ${fmt(m.batteriesCount, 0) || 0} batteries`)));
    });
    return () => {
      stop();
      heat.stop();
    };
  },
};
