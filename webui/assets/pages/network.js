// Network page: every adapter's throughput, addresses and counters, and the network processes.

import {h, fill, stat, optStat, fmt, num, mbps, waiting, card, kv, yesNo, fallback, NO_ADAPTERS} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {chart} from '../lib/charts.js';
import {pageHead, onFrames} from '../lib/page.js';
import {processTable} from '../lib/procs.js';

const count = (v) => (num(v) ? fmt(v, 0) : undefined);
const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// Byte counters that belong together (received and sent) in one unit, the larger one's, so
// "1,021 B" never stands beside "1 KiB"; bytes whole, larger units with one decimal.
function byteUnit(...values) {
  let i = 0;
  const top = Math.max(...values.map((v) => num(v) || 0));
  while (top >= 1024 ** (i + 1) && i < UNITS.length - 1) i += 1;
  return (v) => {
    const n = num(v) || 0;
    return i === 0 ? `${fmt(n, 0)} B`
      : `${(n / 1024 ** i).toLocaleString('en-US', {minimumFractionDigits: 1, maximumFractionDigits: 1})} ${UNITS[i]}`;
  };
}
const known = (v) => (v && !/^(unknown|n\/a)$/i.test(v) ? v : undefined);

function adapterCard(a) {
  const inUnit = byteUnit(a.bytesReceived, a.bytesSent);
  const connected = a.isConnected === true || a.connectionState === 'Connected' || a.connectionState === 'up';
  return h('section', {class: 'card', 'data-adapter': a.adapterId},
    h('h2', null, a.adapterName || a.adapterId,
      h('span', {class: `tag`}, a.connectionState || (connected ? 'connected' : 'not connected'))),
    h('p', {class: 'note'}, [a.model || a.description, a.connectionType, a.isWireless ? 'wireless' : null].filter(Boolean).join(' · ')),
    h('div', {class: 'stats'},
      stat('Download', mbps(a.downloadMbps)),
      stat('Upload', mbps(a.uploadMbps)),
      optStat('Latency', num(a.latencyMs) > 0 ? `${fmt(a.latencyMs)} ms` : undefined)),
    kv([
      ['IP address', a.ipAddress],
      ['Subnet mask', a.subnetMask],
      ['Gateway', a.defaultGateway],
      ['DNS servers', Array.isArray(a.dnsServers) && a.dnsServers.length ? a.dnsServers.join(', ') : undefined],
      ['MAC address', a.macAddress],
      ['Link speed', num(a.linkSpeedMbps) ? mbps(a.linkSpeedMbps) : undefined],
      ['Duplex', known(a.duplexMode)],
      ['MTU', count(a.mtuSize)],
      ['DHCP', a.dhcpEnabled ? 'yes' : undefined],
      ['Latency probe', known(a.latencyHost) && a.latencyHost !== 'Unavailable' ? a.latencyHost : undefined],
      ['Utilisation', num(a.networkUtilizationPercent) > 0 ? `${fmt(a.networkUtilizationPercent)} %` : undefined],
    ]),
    h('h3', null, 'Counters'),
    kv([
      ['Received', num(a.bytesReceived) || num(a.bytesSent) ? `${inUnit(a.bytesReceived)} · ${count(a.packetsReceived) || 0} packets` : undefined],
      ['Sent', num(a.bytesReceived) || num(a.bytesSent) ? `${inUnit(a.bytesSent)} · ${count(a.packetsSent) || 0} packets` : undefined],
      ['Errors in / out', (num(a.errorsReceived) || num(a.errorsSent)) ? `${count(a.errorsReceived) || 0} / ${count(a.errorsSent) || 0}` : '0 / 0'],
      ['Dropped in / out', (num(a.packetsDiscardedIn) || num(a.packetsDiscardedOut)) ? `${count(a.packetsDiscardedIn) || 0} / ${count(a.packetsDiscardedOut) || 0}` : '0 / 0'],
      ['Driver', [a.driverVersion, a.driverDate].filter((v) => v && !/^(unknown|n\/a)$/i.test(v)).join(', ') || undefined],
      ['Wireless', a.isWireless !== undefined ? yesNo(a.isWireless) : undefined],
    ]));
}

const noAdapters = () => h('p', {class: 'na', 'data-role': 'no-adapters'}, NO_ADAPTERS);

export default {
  id: 'network',
  title: 'Network',
  view: 'network',
  mount(el) {
    const rate = chart('netRate');
    const adapters = h('div', {class: 'grid wide'});
    const procs = h('div');
    // The chart follows the stream's first adapter (connected ones come first): name it.
    const rateTitle = h('h2', null, 'Throughput');
    let fromStream = false;
    el.append(
      pageHead('Network', 'Adapters, addresses, throughput and traffic counters.'),
      h('div', {class: 'stack'}, h('section', {class: 'card', 'data-role': 'throughput'}, rateTitle, rate.el), adapters,
        card('Processes using the network', procs)));

    fill(adapters, card('Adapters', waiting()));
    getJson('/api/network/stats').then((r) => {
      if (fromStream) return;
      if (!r.ok) fill(adapters, card('Adapters', fallback(r.error)));
      else if (Array.isArray(r.data.networkAdapters) && r.data.networkAdapters.length) fill(adapters, r.data.networkAdapters.map(adapterCard));
      else fill(adapters, card('Adapters', noAdapters()));
    });

    const stop = onFrames((frame, confirmed) => {
      if (!frame) {
        fill(procs, waiting());
        return;
      }
      const list = frame.sensors.networkAdapters;
      const charted = Array.isArray(list) && list.length ? list[0] : null;
      fill(rateTitle, charted ? `Throughput of ${charted.adapterName || charted.adapterId}` : 'Throughput');
      if (confirmed || (Array.isArray(list) && list.length > 1)) {
        fromStream = true;
        if (Array.isArray(list) && list.length) fill(adapters, list.map(adapterCard));
        else fill(adapters, card('Adapters', confirmed ? noAdapters() : waiting()));
      }
      const p = frame.networkProcesses;
      if (p && Array.isArray(p.processes)) fill(procs, processTable('network', p.processes));
      else fill(procs, confirmed ? h('p', {class: 'empty'}, 'No process list in the stream.') : waiting());
    });
    return () => {
      stop();
      rate.stop();
    };
  },
};
