// Settings page: the user-facing settings of korvalis.conf, read and written through /api/config.

import {h, fill, waiting, fallback, prefs} from '../lib/dom.js';
import {getJson, postJson} from '../lib/api.js';
import {pageHead} from '../lib/page.js';
import {readAccess, accessBanner} from '../lib/access.js';

const TEXT = {
  'settings.general': 'General',
  'settings.monitoring': 'Monitoring',
  'settings.alerts': 'Alerts',
  'settings.appearance': 'Appearance',
  'settings.language': ['Language', 'Language of alert texts.'],
  'settings.temperatureUnit': ['Temperature unit', 'How temperatures are shown.'],
  'config.dateFormat.label': 'Date format',
  'config.dateFormat.tooltip': 'Order of day, month and year in dates.',
  'settings.startWithWindows': ['Start with the computer', 'Start the desktop application when you sign in.'],
  'settings.showInTray': ['Show tray icon', 'Show the desktop application in the system tray.'],
  'settings.minimizeToTray': ['Minimise to tray', 'Minimising hides the desktop application in the tray.'],
  'settings.showTooltips': ['Show tooltips', 'Show explanations when pointing at figures.'],
  'settings.enableAlerts': ['Alerts', 'Raise alerts about this machine.'],
  'settings.cpuTempThreshold': ['CPU temperature limit (°C)', 'Alert when the CPU is hotter than this.'],
  'settings.gpuTempThreshold': ['GPU temperature limit (°C)', 'Alert when the GPU is hotter than this.'],
  'settings.updateInterval': ['Update interval (ms)', 'How often sensors are read.'],
};

const OPTION_TEXT = {
  LANGUAGE: {en: 'English', el: 'Ελληνικά (Greek)'},
  TEMP_UNIT: {c: 'Celsius (°C)', f: 'Fahrenheit (°F)'},
  DATE_FORMAT: {dmy: 'day/month/year', mdy: 'month/day/year', ymd: 'year-month-day'},
};
const UNIT_TEXT = {HARDWARE_POLL_MS: 'ms', CPU_TEMP_THRESHOLD: '°C', GPU_TEMP_THRESHOLD: '°C'};

// When a saved setting takes effect here; a setting nothing on this machine reads says so.
const DESKTOP = 'Kept for the desktop application, which this Linux version does not have: nothing here uses it.';
const UNUSED_ALERTS = 'Nothing here uses it: alerts come from the learning engine, which learns its own limits.';
const EFFECT = {
  TEMP_UNIT: 'Applies at once on these pages.',
  DATE_FORMAT: 'Applies at once on these pages.',
  HARDWARE_POLL_MS: 'Takes effect when the service next starts.',
  LANGUAGE: 'Nothing here uses it: alert explanations come in English, with a button for Greek.',
  SHOW_TOOLTIPS: 'Nothing here uses it.',
  START_WITH_WINDOWS: DESKTOP,
  SHOW_TRAY_ICON: DESKTOP,
  MINIMIZE_TO_TRAY: DESKTOP,
  ENABLE_ALERTS: UNUSED_ALERTS,
  CPU_TEMP_THRESHOLD: UNUSED_ALERTS,
  GPU_TEMP_THRESHOLD: UNUSED_ALERTS,
};
const UNUSED = new Set(['LANGUAGE', 'SHOW_TOOLTIPS', 'START_WITH_WINDOWS', 'SHOW_TRAY_ICON', 'MINIMIZE_TO_TRAY', 'ENABLE_ALERTS',
  'CPU_TEMP_THRESHOLD', 'GPU_TEMP_THRESHOLD']);

// A default in the words the field shows it.
function defaultText(opt) {
  const v = String(opt.defaultValue);
  if (opt.type === 'boolean') return v === 'true' ? 'on' : 'off';
  if (opt.type === 'enum') return (OPTION_TEXT[opt.key] || {})[v] || v;
  return UNIT_TEXT[opt.key] ? `${v} ${UNIT_TEXT[opt.key]}` : v;
}

function label(key, which) {
  const t = TEXT[key];
  if (Array.isArray(t)) return which === 'hint' ? t[1] : t[0];
  return t || key;
}

// Setting keys in a text (the service's own messages name them) as the labels the form shows.
function labelled(text, options) {
  let out = String(text);
  for (const o of options) out = out.replace(new RegExp(`\\b${o.key}\\b`, 'g'), label(o.labelKey));
  return out;
}

function input(opt, value) {
  const id = `setting-${opt.key}`;
  if (opt.type === 'boolean') {
    return h('input', {type: 'checkbox', id, name: opt.key, checked: value === 'true'});
  }
  if (opt.type === 'enum') {
    const options = Array.isArray(opt.options) ? opt.options : [];
    const sel = h('select', {id, name: opt.key},
      options.map((o) => h('option', {value: o}, (OPTION_TEXT[opt.key] || {})[o] || o)));
    if (!options.includes(value)) sel.append(h('option', {value}, `${value} (stored value)`));
    sel.value = value;
    return sel;
  }
  if (opt.type === 'int') return h('input', {type: 'number', id, name: opt.key, step: '1', value, inputmode: 'numeric'});
  return h('input', {type: 'text', id, name: opt.key, value});
}

function readValue(form, opt) {
  const el = form.elements.namedItem(opt.key);
  if (!el) return undefined;
  if (opt.type === 'boolean') return el.checked ? 'true' : 'false';
  return String(el.value).trim();
}

export default {
  id: 'settings',
  title: 'Settings',
  mount(el) {
    const banner = h('div', {role: 'status'});
    const body = h('div');
    // Whether this viewer may change the settings: unknown until the service said so.
    const access = h('div', {role: 'status', 'data-role': 'access'});
    let canChange = null;
    let form = null;
    let alive = true;
    el.append(pageHead('Settings', 'Stored in korvalis.conf. Saving writes the file and the service reads it again at once; each setting says when it takes effect.'), access, banner, body);
    fill(body, waiting());

    // A viewer who may not change the settings sees them read-only from the start instead of
    // learning it from a refused save.
    function applyAccess() {
      if (!form) return;
      const readOnly = canChange === false;
      form.dataset.readonly = readOnly ? 'true' : 'false';
      for (const f of form.querySelectorAll('fieldset')) f.disabled = readOnly;
      for (const b of form.querySelectorAll('.actions button')) b.hidden = readOnly;
    }

    function render(doc) {
      const values = doc.values || {};
      const options = Array.isArray(doc.options) ? doc.options : [];
      const sections = Array.isArray(doc.sections) ? doc.sections : [];
      form = h('form', {class: 'settings', novalidate: true});
      for (const s of sections) {
        const opts = options.filter((o) => o.section === s.id);
        if (opts.length === 0) continue;
        form.append(h('fieldset', {'data-section': s.id}, h('legend', null, label(s.titleKey)),
          opts.map((o) => {
            const value = values[o.key] !== undefined ? String(values[o.key]) : String(o.defaultValue);
            const hint = o.tooltipKey === o.labelKey ? label(o.tooltipKey, 'hint') : label(o.tooltipKey);
            return h('div', {class: 'field', 'data-unused': UNUSED.has(o.key) ? '' : null},
              h('label', {for: `setting-${o.key}`}, label(o.labelKey)),
              input(o, value),
              h('span', {class: 'hint'}, hint === label(o.labelKey) ? '' : `${hint} `, `Default: ${defaultText(o)}.`,
                EFFECT[o.key] ? h('span', {class: UNUSED.has(o.key) ? 'effect na' : 'effect'}, ` ${EFFECT[o.key]}`) : null));
          })));
      }
      const save = h('button', {class: 'btn primary', type: 'submit'}, 'Save');
      form.append(h('div', {class: 'actions'}, save, h('button', {class: 'btn', type: 'reset'}, 'Undo changes')));
      form.addEventListener('submit', async (e) => {
        e.preventDefault();
        const changes = {};
        for (const o of options) {
          const v = readValue(form, o);
          const before = values[o.key] !== undefined ? String(values[o.key]) : String(o.defaultValue);
          if (v !== undefined && v !== before) changes[o.key] = v;
        }
        if (Object.keys(changes).length === 0) {
          fill(banner, h('div', {class: 'banner'}, 'Nothing changed.'));
          return;
        }
        save.disabled = true;
        const r = await postJson('/api/config', changes);
        if (!alive) return;
        save.disabled = false;
        if (!r.ok) {
          fill(banner, h('div', {class: 'banner error'}, `Could not save: ${labelled(r.error, options)}`));
          return;
        }
        const stored = r.data.values || {};
        const kept = Object.keys(changes).filter((k) => stored[k] === changes[k]);
        const names = (keys) => keys.map((k) => label((options.find((o) => o.key === k) || {}).labelKey || k)).join(', ');
        fill(banner, h('div', {class: `banner ${kept.length === Object.keys(changes).length ? 'ok' : 'error'}`, 'data-saved': kept.join(',')},
          kept.length === Object.keys(changes).length ? `Saved: ${names(kept)}.`
            : `Saved, but the service now holds other values for ${names(Object.keys(changes).filter((k) => !kept.includes(k)))}.`));
        if (stored.TEMP_UNIT === 'c' || stored.TEMP_UNIT === 'f') prefs.tempUnit = stored.TEMP_UNIT;
        if (['dmy', 'mdy', 'ymd'].includes(stored.DATE_FORMAT)) prefs.dateFormat = stored.DATE_FORMAT;
        render(r.data);
      });
      fill(body, form);
      applyAccess();
    }

    readAccess().then((a) => {
      if (!alive || a.canChange === null) return;
      canChange = a.canChange;
      if (!canChange) fill(access, accessBanner(a, 'Changing settings'));
      applyAccess();
    });
    getJson('/api/config').then((r) => {
      if (!alive) return;
      if (!r.ok) fill(body, fallback(r.error));
      else render(r.data);
    });
    return () => {
      alive = false;
    };
  },
};
