// Updates page: installed versions, the update check, starting an update and its progress.

import {h, fill, waiting, card, fallback, kv, meter, fmt, num, dateTime, table} from '../lib/dom.js';
import {getJson, postJson} from '../lib/api.js';
import {updates} from '../lib/stream.js';
import {pageHead} from '../lib/page.js';

const STAGES = {
  idle: 'idle', checking: 'checking', downloading: 'downloading', stoppingServices: 'stopping services',
  preparing: 'preparing', applying: 'applying', restartingServices: 'restarting services',
  completed: 'completed', failed: 'failed',
};
const COMPONENTS = [['desktop', 'Desktop application'], ['service', 'Service'], ['lhm', 'Sensor sidecar'], ['ui', 'Web interface'],
  ['dlls', 'Libraries'], ['smartctl', 'smartctl'], ['updater', 'Updater']];

// Progress events since the page was loaded: component id ("" for the whole update) -> event.
const progress = new Map();
const watchers = new Set();
updates.on('update', (ev) => {
  if (!ev || typeof ev !== 'object') return;
  progress.set(ev.componentId || '', ev);
  for (const fn of watchers) fn();
});

function planView(plan) {
  const comps = plan && Array.isArray(plan.components) ? plan.components : [];
  if (comps.length === 0) return h('p', {class: 'ok'}, 'Everything is up to date.');
  return h('div', null,
    h('p', {class: 'note'}, `Channel ${plan.channel || '—'}, published ${num(plan.timestampUnix) ? dateTime(num(plan.timestampUnix) * 1000) : '—'}.`),
    table([
      {label: 'Component', get: (c) => c.name},
      {label: 'Installed', get: (c) => c.installedVersion},
      {label: 'Available', get: (c) => c.availableVersion},
      {label: 'Reloads the page', get: (c) => (c.reloadUi ? 'yes' : 'no')},
    ], comps));
}

function progressView() {
  if (progress.size === 0) return h('p', {class: 'empty'}, 'No update is running.');
  const rows = [...progress.entries()].sort(([a], [b]) => a.localeCompare(b));
  return h('div', {class: 'stack'}, rows.map(([id, ev]) => {
    const p = Math.max(0, Math.min(1, num(ev.progress) || 0)) * 100;
    const cls = ev.stage === 'failed' ? 'error' : ev.stage === 'completed' ? 'ok' : '';
    return h('div', {'data-component': id || 'all', 'data-stage': ev.stage},
      h('p', null, h('strong', null, id || 'Update'), ' · ', h('span', {class: cls}, STAGES[ev.stage] || ev.stage),
        ` · ${fmt(p, 0)} %`),
      meter(p, {progress: true}),
      h('p', {class: 'note'}, ev.message || '', ev.timestamp ? ` (${dateTime(ev.timestamp)})` : ''));
  }));
}

export default {
  id: 'updates',
  title: 'Updates',
  mount(el) {
    const versions = h('div');
    const plan = h('div');
    const running = h('div', {id: 'update-progress'});
    const banner = h('div', {role: 'status'});
    let alive = true;

    const check = h('button', {class: 'btn', type: 'button', 'data-action': 'check', onclick: async () => {
      check.disabled = true;
      fill(plan, waiting('checking the update feed…'));
      const r = await postJson('/api/update/check');
      check.disabled = false;
      if (!alive) return;
      if (!r.ok) fill(plan, fallback(r.error, r.status));
      else fill(plan, planView(r.data.updates));
    }}, 'Check for updates');
    const apply = h('button', {class: 'btn primary', type: 'button', 'data-action': 'apply', onclick: async () => {
      apply.disabled = true;
      const r = await postJson('/api/update/apply');
      apply.disabled = false;
      if (!alive) return;
      fill(banner, h('div', {class: `banner ${r.ok ? 'ok' : 'error'}`},
        r.ok ? 'The update has started; progress follows below.' : `The update could not start: ${r.error}`));
      if (r.ok) fill(plan, planView(r.data.updates));
    }}, 'Install updates');

    el.append(
      pageHead('Updates', 'Installed versions and updates from the update feed.', check, apply),
      banner,
      h('div', {class: 'grid wide'}, card('Installed versions', versions), card('Available updates', plan), card('Progress', running)));
    fill(versions, waiting());
    const snap = updates.latest.get('snapshot');
    fill(plan, snap && snap.updates && Array.isArray(snap.updates.components) && snap.updates.components.length
      ? planView(snap.updates) : h('p', {class: 'empty'}, 'Not checked yet.'));
    let finished = (progress.get('') || {}).terminal === true;
    const redraw = () => {
      fill(running, progressView());
      const done = (progress.get('') || {}).terminal === true;
      if (done && !finished) loadVersions();
      finished = done;
    };
    redraw();
    watchers.add(redraw);

    // What the service knows is present although no version is recorded for it: this page comes
    // from the web interface, and the system status says whether the sidecar and smartctl answer.
    const present = (key, status) => key === 'ui' || key === 'service'
      || (status.ok && ((key === 'lhm' && status.data.lhmAvailable) || (key === 'smartctl' && status.data.smartmonAvailable)));
    const installedText = (key, entry, status) => {
      if (entry && entry.installed) return entry.installed;
      return present(key, status) ? h('span', {class: 'note'}, 'in use, version not recorded') : h('span', {class: 'na'}, 'no version recorded');
    };
    // "Latest" compares a known version with the update feed; without a version there is nothing to compare.
    const latestText = (entry) => {
      if (!entry) return undefined;
      if (!entry.isLatest) return h('strong', null, 'update available');
      return entry.installed ? 'yes' : '—';
    };

    const loadVersions = () => Promise.all([getJson('/api/app/version'), getJson('/api/version'), getJson('/api/system-status')]).then(([app, ver, status]) => {
      if (!alive) return;
      const parts = [];
      if (app.ok) {
        parts.push(kv([['This program', app.data.version], ['Last updated', app.data.updatedAt ? dateTime(app.data.updatedAt) : undefined]]));
      } else {
        parts.push(fallback(app.error, app.status));
      }
      if (ver.ok) {
        parts.push(table([
          {label: 'Component', get: ([, name]) => name},
          {label: 'Installed', get: ([key]) => installedText(key, ver.data[key], status)},
          {label: 'Latest', get: ([key]) => latestText(ver.data[key])},
        ], COMPONENTS.filter(([key]) => ver.data[key])));
        if (ver.data.checkedAt) parts.push(h('p', {class: 'note'}, `Checked ${dateTime(ver.data.checkedAt)}.`));
      } else {
        parts.push(fallback(ver.error, ver.status));
      }
      fill(versions, parts);
    });
    loadVersions();
    return () => {
      alive = false;
      watchers.delete(redraw);
    };
  },
};
