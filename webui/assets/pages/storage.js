// Storage page: every drive and volume with capacity, throughput and SMART health.

import {h, fill, stat, meter, fmt, gb, temp, num, waiting, card, kv, duration, bytes} from '../lib/dom.js';
import {postJson} from '../lib/api.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames, absent} from '../lib/page.js';
import {readAccess, guard} from '../lib/access.js';

const pos = (v) => (num(v) > 0 ? v : undefined);
const count = (v) => (num(v) ? fmt(v, 0) : undefined);

// A text the service gives where the drive reported nothing.
const unknownText = (v) => !v || /^(unknown|n\/a|not available)$/i.test(String(v).trim());
// The drive reports no health at all (no SMART, as on a virtual disk): nothing to warn about.
const noHealth = unknownText;

function health(d) {
  const status = d.smartStatus;
  if (d.predictiveFailure) return h('span', {class: 'sev sev-critical'}, 'failure predicted');
  if (noHealth(status)) return h('span', {class: 'tag', 'data-smart': 'none'}, 'no health data');
  const s = String(status).toLowerCase();
  const good = /pass|ok|good|healthy/.test(s);
  const bad = /fail|bad|critical/.test(s);
  return h('span', {class: `sev ${bad ? 'sev-critical' : good ? 'sev-info' : 'sev-warning'}`, 'data-smart': status}, status);
}

function smart(d) {
  // Limits for a temperature only beside a temperature the drive reports.
  const hasTemp = num(d.temperatureCelsius) > 0;
  const pairs = [
    ['Health', noHealth(d.smartStatus) ? undefined : d.smartStatus],
    ['Power-on time', pos(d.powerOnHours) && duration(num(d.powerOnHours) * 3600)],
    ['Power cycles', count(d.powerCycles)],
    ['Unsafe shutdowns', count(d.unsafeShutdowns)],
    ['Reallocated sectors', count(d.reallocatedSectors)],
    ['Pending sectors', count(d.pendingSectors)],
    ['Media errors', count(d.mediaErrors)],
    ['Wear (life used)', pos(d.percentageUsed) && `${fmt(d.percentageUsed)} %`],
    ['Spare left', pos(d.availableSparePercent) && `${fmt(d.availableSparePercent)} % (threshold ${fmt(d.availableSpareThreshold) || '—'} %)`],
    ['Data read', pos(d.totalBytesRead) && bytes(d.totalBytesRead)],
    ['Data written', pos(d.totalBytesWritten) && bytes(d.totalBytesWritten)],
    ['Warning temperature', hasTemp && d.temperatureWarningThreshold ? temp(d.temperatureWarningThreshold) : undefined],
    ['Critical temperature', hasTemp && d.temperatureCriticalThreshold ? temp(d.temperatureCriticalThreshold) : undefined],
  ];
  if (!pairs.some(([, v]) => v !== undefined && v !== null && v !== '' && v !== 0)) {
    return h('p', {class: 'na'}, 'SMART health: not available on this machine');
  }
  return kv(pairs);
}

function deviceCard(d) {
  const title = d.deviceId === 'ALL_DISKS' ? 'All drives' : d.deviceId;
  // Sizes from the byte figures where the frame has them: whole GiB make a 64 MiB volume 0.
  const inBytes = num(d.totalBytes) > 0;
  const size = (byteFigure, gibFigure) => (inBytes ? bytes(num(byteFigure) || 0) : gb(gibFigure));
  const total = inBytes ? num(d.totalBytes) : num(d.totalGb) || 0;
  return h('section', {class: 'card', 'data-device': d.deviceId},
    h('h2', null, title, health(d)),
    h('p', {class: 'note'}, [d.model, d.deviceType, d.interfaceType, d.formFactor].filter((v) => !unknownText(v)).join(' · ') || '—'),
    total > 0
      ? h('div', null,
        h('div', {class: 'stats'},
          stat('Used', size(d.usedBytes, d.usedGb)), stat('Free', size(d.freeBytes, d.freeGb)),
          stat('Size', size(d.totalBytes, d.totalGb)),
          stat('Temperature', temp(pos(d.temperatureCelsius)))),
        meter(num(d.usagePercent)))
      : h('div', {class: 'stats'}, stat('Temperature', temp(pos(d.temperatureCelsius)))),
    h('h3', null, 'Activity'),
    kv([
      // Time the device had I/O in flight; the record's utilizationPercent is the space used.
      ['Busy', `${fmt(d.activeTimePercent) || 0} %`],
      ['Read', `${fmt(d.readSpeedMbps, 2) || 0} MiB/s`],
      ['Write', `${fmt(d.writeSpeedMbps, 2) || 0} MiB/s`],
      ['Read / write IOPS', (num(d.readIops) || num(d.writeIops)) ? `${fmt(d.readIops, 0) || 0} / ${fmt(d.writeIops, 0) || 0}` : undefined],
      ['Response time', pos(d.averageResponseTimeMs) && `${fmt(d.averageResponseTimeMs, 2)} ms`],
      ['Queue length', count(d.queueLength)],
    ]),
    h('h3', null, 'SMART'),
    smart(d));
}

export default {
  id: 'storage',
  title: 'Storage',
  view: 'disk',
  mount(el) {
    const io = chart('diskIo');
    const devices = h('div', {class: 'grid wide'});
    const result = h('span', {class: 'note', role: 'status', 'data-role': 'reread-result'});
    // Until the service says otherwise the button is offered; a refusal still reports why.
    let access = {canChange: null};
    // The list is otherwise read again every 20 s; the rates keep counting across a re-read.
    const refresh = h('button', {class: 'btn', type: 'button', 'data-action': 'reread-drives',
      title: 'Reads the list of drives and volumes again now, so one added, removed or resized shows at once. '
        + 'Throughput figures are not affected. Administrators only.',
      onclick: async () => {
        refresh.disabled = true;
        fill(result, 'looking for drives…');
        const r = await postJson('/api/refresh-disks');
        refresh.disabled = access.canChange === false;
        fill(result, r.ok ? (r.data.message || 'drives read again') : h('span', {class: 'error'}, r.error));
      }}, 'Look for new or removed drives');
    let alive = true;
    readAccess().then((a) => {
      if (!alive || a.canChange === null) return;
      access = a;
      guard(refresh, a);
      // Said beside the button too: a tooltip does not show on a touch screen.
      if (a.canChange === false) fill(result, h('span', {'data-refused': ''}, refresh.title));
    });
    el.append(
      pageHead('Storage', 'Drives and volumes, their throughput and SMART health.', result, refresh),
      h('div', {class: 'stack'}, card('Throughput', io.el), devices));

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(devices, card('Drives', waiting()));
        return;
      }
      const list = frame.sensors.storageDevices;
      if (Array.isArray(list) && list.length) fill(devices, list.map(deviceCard));
      else fill(devices, card('Drives', absent('Storage devices', confirmed)));
    });
    return () => {
      alive = false;
      stop();
      io.stop();
    };
  },
};
