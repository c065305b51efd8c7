// Hardware page: the component inventory, the network adapters and the data sources in use.

import {h, fill, waiting, card, kv, fallback, words, dateTime, mb, gb, fmt, num, yesNo, NO_ADAPTERS} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {useView} from '../lib/view.js';
import {pageHead} from '../lib/page.js';

// The sources of /api/system-status named by what provides them on Linux, with what their
// absence means. The record's other flags (a disk-information library, a kernel sensor driver, a
// board maker's sensor provider, an advanced-sensor switch) have no Linux counterpart: they are
// always off here and nothing reads them, so they are not listed.
const CAPABILITIES = [
  ['lhmAvailable', 'Hardware sensors (hwmon, thermal zones, cpufreq, RAPL, power supplies)',
    'running: the sensor sidecar KorvalisLHMService reads them', 'not running: no temperatures, fans, voltages or power'],
  ['smartmonAvailable', 'Disk health (smartctl)', 'installed', 'not installed (Debian package smartmontools): no SMART data'],
  ['adminRights', 'Runs as root', 'yes',
    'no: SMART data, memory module details and board serial numbers need root and are left out'],
];

// Texts the service uses where a source reported nothing.
const UNKNOWN = new Set(['', 'unknown', 'n/a', 'unknown driver', 'not available']);
const unknown = (v) => v === undefined || v === null || UNKNOWN.has(String(v).trim().toLowerCase());
const text = (v) => String(v).trim();
const whole = (v) => (num(v) !== undefined ? fmt(v, 0) : text(v));
const positive = (f) => (v) => (num(v) > 0 ? f(v) : undefined);
// A count of sensor readings: 0 is a real answer ("none on this machine"), not a missing one.
const NONE = Symbol('none');
const readings = (v) => (num(v) === 0 ? NONE : whole(v));

// Inventory property keys in the order shown, each with its label and value format. A format's
// undefined hides the row; unknown texts are folded into one line.
const PROPERTIES = [
  ['cores', 'Cores', whole],
  ['threads', 'Threads', whole],
  ['base_frequency', 'Base clock', positive((v) => `${fmt(v, 0)} MHz`)],
  ['l1Cache', 'L1 cache', text],
  ['l2Cache', 'L2 cache', text],
  ['l3Cache', 'L3 cache', text],
  ['sockets', 'Sockets', positive(whole)],
  ['socket_designation', 'Socket type', text],
  ['manufacturing_process', 'Manufacturing process', text],
  ['die_size', 'Die size', text],
  ['stepping', 'Stepping', text],
  ['sensor_count', 'Hardware sensors', readings],
  ['memory_mb', 'Video memory', positive(mb)],
  ['vram_type', 'Video memory type', text],
  ['driver_version', 'Driver', text],
  ['driver_installed', 'Driver installed', yesNo],
  ['driver_status', 'Status', text],
  ['pcie_generation', 'PCIe generation', positive(whole)],
  ['pcie_lanes', 'PCIe lanes', positive(whole)],
  ['bus_width', 'Memory bus width', positive((v) => `${fmt(v, 0)} bit`)],
  ['data_source', 'Data source', text],
  ['total_mb', 'Installed memory', mb],
  ['drive_letter', 'Mount point', text],
  ['total_gb', 'Capacity', gb],
  ['type', 'Type', text],
  ['interface', 'Interface', text],
  ['firmware', 'Firmware', text],
  ['motherboard_version', 'Board version', text],
  ['motherboard_part_number', 'Part number', text],
  ['motherboard_serial', 'Board serial number', text],
  ['form_factor', 'Form factor', text],
  ['socket', 'CPU socket', text],
  ['bios_version', 'BIOS version', text],
  ['bios_date', 'BIOS date', text],
  ['smbios_version', 'SMBIOS version', text],
  ['superio_chip', 'Super I/O chip', text],
  ['rgb_supported', 'RGB lighting control', yesNo],
  ['rgb_available_modes', 'RGB modes', text],
  ['temperature_sensor_count', 'Temperature sensors', readings],
  ['fan_sensor_count', 'Fan sensors', readings],
  ['voltage_sensor_count', 'Voltage sensors', readings],
];
const KNOWN = new Map(PROPERTIES.map(([k, label, f]) => [k, [label, f]]));

// The rows of one component: [label, value] pairs with a value, then each figure this machine
// did not report and each kind of sensor it has none of, label first as every other row.
function propertyRows(c) {
  const props = {...(c.properties || {})};
  // The SMBIOS version as one figure: "3.3", from its two halves when the whole is not given.
  if (unknown(props.smbios_version) && !unknown(props.smbios_major_version)) {
    props.smbios_version = `${props.smbios_major_version}${unknown(props.smbios_minor_version) ? '' : `.${props.smbios_minor_version}`}`;
  }
  delete props.smbios_major_version;
  delete props.smbios_minor_version;
  const rows = [];
  const missing = [];
  const none = [];
  const entries = [...PROPERTIES.filter(([k]) => k in props).map(([k]) => k),
    ...Object.keys(props).filter((k) => !KNOWN.has(k)).sort()];
  if (!unknown(c.serialNumber)) rows.push(['Serial number', c.serialNumber]);
  for (const k of entries) {
    const [label, format] = KNOWN.get(k) || [words(k), text];
    const raw = props[k];
    if (unknown(raw)) {
      missing.push(label);
      continue;
    }
    const shown = format(raw);
    if (shown === NONE) none.push(label);
    else if (shown !== undefined && shown !== '') rows.push([label, shown]);
  }
  for (const label of none) rows.push([label, h('span', {class: 'na'}, 'none on this machine')]);
  for (const label of missing) rows.push([label, h('span', {class: 'na'}, 'not reported')]);
  return rows;
}

function componentCard(c) {
  const maker = unknown(c.manufacturer) ? '' : c.manufacturer;
  const model = unknown(c.model) ? '' : c.model;
  // The service lists a GPU entry even where it found none; say so once, in words.
  if (c.componentType === 'GPU' && model === 'GPU Not Detected') {
    const status = (c.properties || {}).driver_status;
    return h('section', {class: 'card', 'data-component': 'GPU'},
      h('h2', null, 'GPU', h('span', {class: 'tag'}, 'GPU')),
      h('p', {class: 'na'}, unknown(status) ? 'No GPU found' : status));
  }
  const name = (model.startsWith(maker) ? model : [maker, model].filter(Boolean).join(' ')) || c.componentType;
  return h('section', {class: 'card', 'data-component': c.componentType},
    h('h2', null, name, h('span', {class: 'tag'}, c.componentType)),
    kv(propertyRows(c)));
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
      ['Driver', [a.driverVersion, a.driverDate].filter((v) => !unknown(v)).join(', ')],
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
        fill(caps, fallback(r.error));
        return;
      }
      fill(caps, kv(CAPABILITIES.map(([k, label, yes, no]) => [label,
        h('span', {class: r.data[k] ? 'ok' : 'na', 'data-source': k}, r.data[k] ? yes : no)])));
    });
    getJson('/api/inventory').then((r) => {
      if (!alive) return;
      if (!r.ok) {
        fill(parts, card('Components', fallback(r.error)));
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
        fill(nets, card('Adapters', fallback(r.error)));
        return;
      }
      const list = Array.isArray(r.data.networkAdapters) ? r.data.networkAdapters : [];
      fill(nets, list.length ? list.map(adapterRow) : card('Adapters', h('p', {class: 'na', 'data-role': 'no-adapters'}, NO_ADAPTERS)));
    });
    return () => {
      alive = false;
    };
  },
};
