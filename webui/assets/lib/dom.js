// Small DOM helpers and value formatters shared by the pages.

export const NOT_AVAILABLE = 'not available on this machine';

// The service reports a placeholder entry when it finds no GPU; it is not a device.
export function realGpus(list) {
  return Array.isArray(list) ? list.filter((g) => g && g.deviceId !== 'GPU Not Detected') : [];
}

// h('div', {class: 'x', onclick: fn}, child, 'text', [more]) builds an element.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') {
        el.addEventListener(k.slice(2), v);
      } else if (k === 'dataset') {
        Object.assign(el.dataset, v);
      } else if (k === 'value' && 'value' in el) {
        el.value = v;
      } else if (k === 'checked') {
        el.checked = Boolean(v);
      } else {
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

// Replaces the children of `el`.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// What an empty adapter list means: the service leaves loopback (lo) and tunnels out, so a machine
// with nothing else has no adapter to show, though programs still talk to each other over lo.
export const NO_ADAPTERS = 'No network adapter besides loopback (lo), which is not listed; traffic between programs ' +
  'on this machine goes over it and still shows per process.';

export function notAvailable(what) {
  return h('p', {class: 'na'}, what ? `${what}: ${NOT_AVAILABLE}` : NOT_AVAILABLE);
}

export function waiting(text = 'waiting for data…') {
  return h('p', {class: 'empty'}, text);
}

// A route's own error or fallback text, shown as it came; the status code stays out of it (the
// text says what went wrong, in words).
export function fallback(text) {
  return h('p', {class: 'fallback'}, text);
}

export function card(title, ...children) {
  return h('section', {class: 'card'}, h('h2', null, title), ...children);
}

// A figure with its label; "—" when there is none.
export function stat(label, value, unit) {
  const shown = value === undefined || value === null || value === '' ? '—' : value;
  return h('div', {class: 'stat'},
    h('span', {class: 'v'}, shown, shown !== '—' && unit ? h('small', null, unit) : null),
    h('span', {class: 'k'}, label));
}

// A figure that some machines do not have at all: left out when there is none.
export function optStat(label, value, unit) {
  return value === undefined || value === null || value === '' ? null : stat(label, value, unit);
}

// A bar for a use figure (amber from 75 %, red from 90 %), or for progress with `progress`.
export function meter(percent, {progress = false} = {}) {
  const p = Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0;
  const cls = progress ? 'meter' : p >= 90 ? 'meter bad' : p >= 75 ? 'meter warn' : 'meter';
  return h('div', {class: cls, role: 'meter', 'aria-valuenow': p.toFixed(0), 'aria-valuemin': 0, 'aria-valuemax': 100},
    h('span', {style: `width:${p.toFixed(1)}%`}));
}

// Definition list of [label, value] pairs; pairs whose value is empty are left out.
export function kv(pairs) {
  const dl = h('dl', {class: 'kv'});
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === '') continue;
    dl.append(h('dt', null, k), h('dd', null, v instanceof Node ? v : String(v)));
  }
  return dl;
}

// columns: [{label, get(row), num?}]
export function table(columns, rows, attrs = {}) {
  return h('div', {class: 'table-wrap'},
    h('table', attrs,
      h('thead', null, h('tr', null, columns.map((c) => h('th', {class: c.num ? 'num' : null, scope: 'col'}, c.label)))),
      h('tbody', null, rows.map((r) => h('tr', null, columns.map((c) => {
        const v = c.get(r);
        return h('td', {class: c.num ? 'num' : null}, v === undefined || v === null || v === '' ? '—' : v);
      }))))));
}

// ---- numbers ----

export function num(v) {
  if (v === undefined || v === null || v === '') return undefined;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : undefined;
}

export function fmt(v, digits = 1) {
  const n = num(v);
  if (n === undefined) return undefined;
  return n.toLocaleString('en-US', {maximumFractionDigits: digits, minimumFractionDigits: 0});
}

export function pct(v, digits = 1) {
  const s = fmt(v, digits);
  return s === undefined ? undefined : `${s} %`;
}

// The service's "_mb" and "_gb" figures are binary (bytes >> 20, bytes >> 30): label them so.
export function mb(v) {
  const n = num(v);
  if (n === undefined) return undefined;
  if (n >= 1024 * 1024) return `${fmt(n / 1024 / 1024, 2)} TiB`;
  if (n >= 1024) return `${fmt(n / 1024, 1)} GiB`;
  return `${fmt(n, 0)} MiB`;
}

export function gb(v) {
  const n = num(v);
  if (n === undefined) return undefined;
  return n >= 1024 ? `${fmt(n / 1024, 2)} TiB` : `${fmt(n, 0)} GiB`;
}

export function bytes(v) {
  const n = num(v);
  if (n === undefined) return undefined;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let x = n;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i += 1;
  }
  return `${fmt(x, i === 0 ? 0 : 1)} ${units[i]}`;
}

export function mbps(v) {
  const n = num(v);
  if (n === undefined) return undefined;
  return n >= 1000 ? `${fmt(n / 1000, 2)} Gbit/s` : `${fmt(n, 2)} Mbit/s`;
}

export function duration(seconds) {
  const s = num(seconds);
  if (s === undefined) return undefined;
  if (s < 60) return `${Math.round(s)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

export function yesNo(v) {
  return v === true || v === 'true' ? 'yes' : v === false || v === 'false' ? 'no' : undefined;
}

// Display preferences from the settings file (temperature unit, date order).
export const prefs = {tempUnit: 'c', dateFormat: 'dmy'};

export function temp(celsius) {
  const c = num(celsius);
  if (c === undefined) return undefined;
  return prefs.tempUnit === 'f' ? `${fmt(c * 9 / 5 + 32, 1)} °F` : `${fmt(c, 1)} °C`;
}

export function tempValue(celsius) {
  const c = num(celsius);
  if (c === undefined) return undefined;
  return prefs.tempUnit === 'f' ? c * 9 / 5 + 32 : c;
}

export function tempUnit() {
  return prefs.tempUnit === 'f' ? '°F' : '°C';
}

function pad(n) {
  return String(n).padStart(2, '0');
}

// A date in the configured day/month/year order with the local time.
export function dateTime(value) {
  if (value === undefined || value === null || value === '') return undefined;
  const d = value instanceof Date ? value : new Date(typeof value === 'number' ? value : String(value));
  if (Number.isNaN(d.getTime())) return String(value);
  const D = pad(d.getDate());
  const M = pad(d.getMonth() + 1);
  const Y = d.getFullYear();
  const date = prefs.dateFormat === 'mdy' ? `${M}/${D}/${Y}` : prefs.dateFormat === 'ymd' ? `${Y}-${M}-${D}` : `${D}/${M}/${Y}`;
  return `${date} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// camelCase or snake_case key as words: "totalAnomaliesDetected" -> "Total anomalies detected".
export function words(key) {
  const s = String(key).replace(/_/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase().trim();
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// Any JSON value as readable markup: objects as definition lists, arrays of objects as tables.
export function jsonView(value, depth = 0) {
  if (value === null || value === undefined) return h('span', {class: 'na'}, '—');
  if (typeof value === 'boolean') return yesNo(value);
  if (typeof value === 'number') return fmt(value, 3);
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) {
    if (value.length === 0) return h('span', {class: 'empty'}, 'none');
    if (value.every((x) => x && typeof x === 'object' && !Array.isArray(x)) && depth < 3) {
      const keys = [...new Set(value.flatMap((x) => Object.keys(x)))].slice(0, 8);
      return table(keys.map((k) => ({label: words(k), get: (r) => scalarText(r[k])})), value);
    }
    return value.map((x) => scalarText(x)).join(', ');
  }
  if (depth >= 3) return JSON.stringify(value);
  const entries = Object.entries(value);
  if (entries.length === 0) return h('span', {class: 'empty'}, 'nothing reported');
  const dl = h('dl', {class: 'kv'});
  for (const [k, v] of entries) dl.append(h('dt', null, words(k)), h('dd', null, jsonView(v, depth + 1)));
  return dl;
}

function scalarText(v) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'boolean') return yesNo(v);
  if (typeof v === 'number') return fmt(v, 3);
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}
