// Hardware page: the component inventory, the network adapters and the data sources in use.

import {h, fill, waiting, card, kv, fallback, words, dateTime, mb, gb, fmt, num, NOT_AVAILABLE} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {useView} from '../lib/view.js';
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

// Inventory property keys with a label and a value format of their own.
const PROPERTIES = {
  total_mb: ['Installed memory', mb],
  memory_mb: ['Video memory', (v) => (num(v) > 0 ? mb(v) : undefined)],
  total_gb: ['Capacity', gb],
  base_frequency: ['Base clock', (v) => (num(v) > 0 ? `${fmt(v, 0)} MHz` : undefined)],
  drive_letter: ['Mount point', (v) => v],
  pcie_generation: ['PCIe generation', (v) => (num(v) > 0 ? v : undefined)],
  pcie_lanes: ['PCIe lanes', (v) => (num(v) > 0 ? v : undefined)],
  bus_width: ['Memory bus width', (v) => (num(v) > 0 ? `${v} bit` : undefined)],
  l1Cache: ['L1 cache', (v) => v],
  l2Cache: ['L2 cache', (v) => v],
  l3Cache: ['L3 cache', (v) => v],
  smbios_version: ['SMBIOS version', (v) => v],
  bios_version: ['BIOS version', (v) => v],
  bios_date: ['BIOS date', (v) => v],
  superio_chip: ['Super I/O chip', (v) => v],
};

function componentCard(c) {
  const props = Object.entries(c.properties || {}).sort(([a], [b]) => a.localeCompare(b));
  const maker = c.manufacturer && c.manufacturer !== 'Unknown' ? c.manufacturer : '';
  const model = c.model && c.model !== 'Unknown' ? c.model : '';
  const name = (model.startsWith(maker) ? model : [maker, model].filter(Boolean).join(' ')) || c.componentType;
  return h('section', {class: 'card', 'data-component': c.componentType},
    h('h2', null, name, h('span', {class: 'tag'}, c.componentType)),
    kv([['Serial number', c.serialNumber], ...props.map(([k, v]) => {
      const known = PROPERTIES[k];
      return known ? [known[0], known[1](v)] : [words(k), v];
    })]));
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
      if (alive) useView('dashboard');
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
