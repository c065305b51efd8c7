// Hardware page: the component inventory, the network adapters and the data sources in use.

import {h, fill, waiting, card, kv, fallback, words, dateTime, NOT_AVAILABLE} from '../lib/dom.js';
import {getJson, setView} from '../lib/api.js';
import {live} from '../lib/stream.js';
import {pageHead} from '../lib/page.js';

const CAPABILITIES = [
  ['lhmAvailable', 'Sensor sidecar'],
  ['smartmonAvailable', 'smartctl (SMART data)'],
  ['cdiAvailable', 'Disk information library'],
  ['adv', 'Advanced sensors'],
  ['r0', 'Kernel sensor driver'],
  ['dcm', 'Vendor sensor provider'],
  ['adminRights', 'Administrator rights'],
];

function componentCard(c) {
  const props = Object.entries(c.properties || {}).sort(([a], [b]) => a.localeCompare(b));
  const name = [c.manufacturer, c.model].filter((x) => x && x !== 'Unknown').join(' ') || c.model || c.componentType;
  return h('section', {class: 'card', 'data-component': c.componentType},
    h('h2', null, name, h('span', {class: 'tag'}, c.componentType)),
    kv([['Serial number', c.serialNumber], ...props.map(([k, v]) => [words(k), v])]));
}

function adapterRow(a) {
  return h('section', {class: 'card'},
    h('h2', null, a.adapterName || a.adapterId, a.isWireless ? h('span', {class: 'tag'}, 'wireless') : null),
    kv([
      ['Description', a.description],
      ['Maker', a.manufacturer],
      ['Model', a.model],
      ['Type', a.connectionType],
      ['Medium', a.physicalMedium],
      ['State', a.connectionState],
      ['MAC address', a.macAddress],
      ['IP address', a.ipAddress],
      ['Driver', [a.driverVersion, a.driverDate].filter(Boolean).join(', ')],
    ]));
}

export default {
  id: 'hardware',
  title: 'Hardware',
  mount(el) {
    const caps = h('div');
    const parts = h('div', {class: 'grid wide'});
    const nets = h('div', {class: 'grid wide'});
    const stamp = h('span', {class: 'note'});
    let alive = true;
    el.append(
      pageHead('Hardware', 'Components of this machine as the service found them.', stamp),
      h('div', {class: 'stack'},
        card('Data sources', caps),
        h('h2', null, 'Components'), parts,
        h('h2', null, 'Network adapters'), nets));
    fill(caps, waiting());
    fill(parts, card('Components', waiting()));
    fill(nets, card('Adapters', waiting()));

    getJson('/api/system-status').then((r) => {
      if (!alive) return;
      if (!r.ok) {
        fill(caps, fallback(r.error, r.status));
        return;
      }
      fill(caps, kv(CAPABILITIES.map(([k, label]) => [label,
        h('span', {class: r.data[k] ? 'ok' : 'na'}, r.data[k] ? 'available' : NOT_AVAILABLE)])));
    });
    getJson('/api/inventory').then((r) => {
      if (!alive) return;
      if (!r.ok) {
        fill(parts, card('Components', fallback(r.error, r.status)));
        return;
      }
      const list = Array.isArray(r.data.components) ? r.data.components : [];
      fill(stamp, r.data.timestamp ? `inventory of ${dateTime(r.data.timestamp)}` : '');
      fill(parts, list.length ? list.map(componentCard) : card('Components', h('p', {class: 'na'}, 'No components reported.')));
    });
    // The network inventory route also switches the service to its network view; switch back.
    getJson('/api/network/inventory').then((r) => {
      if (alive) live.expectView(setView('dashboard'));
      if (!alive) return;
      if (!r.ok) {
        fill(nets, card('Adapters', fallback(r.error, r.status)));
        return;
      }
      const list = Array.isArray(r.data.networkAdapters) ? r.data.networkAdapters : [];
      fill(nets, list.length ? list.map(adapterRow) : card('Adapters', h('p', {class: 'na'}, `Network adapters: ${NOT_AVAILABLE}`)));
    });
    return () => {
      alive = false;
    };
  },
};
