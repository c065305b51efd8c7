// Updates page: installed versions, the update check, starting an update and its progress.

import {h, fill, waiting, card, fallback, kv, meter, fmt, num, dateTime, table} from '../lib/dom.js';
import {getJson, postJson} from '../lib/api.js';
import {readAccess, accessBanner, guard} from '../lib/access.js';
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

// One version format on the page: the service's four-part versions ("1.0.0.0") lose a zero
// fourth part, as the program's own three-part version has none.
export function versionText(v) {
  const t = String(v === undefined || v === null ? '' : v).trim();
  const m = t.match(/^(\d+\.\d+\.\d+)\.0$/);
  return m ? m[1] : t;
}

// A plan as the service last built it; an empty manifest (no channel, no time) means the feed
// has not been read since the service started.
const planRead = (plan) => Boolean(plan && (plan.channel || num(plan.timestampUnix) > 0));

// The installed version as the service reports it: "" is not installed, "Unknown" is present
// without a version that could be read.
function installedText(entry) {
  if (!entry || !entry.installed) return h('span', {class: 'na'}, 'not installed');
  if (entry.installed === 'Unknown') return h('span', {class: 'note'}, 'installed, version unknown');
  return versionText(entry.installed);
}

// "Latest" compares an installed component with the feed: nothing to say for a component that is
// not installed (unless the feed offers it); the service answers null before the feed was read.
function latestText(entry) {
  if (!entry) return '—';
  if (entry.isLatest === false) return h('strong', null, 'update available');
  if (!entry.installed) return '—';
  return entry.isLatest === true ? 'yes' : h('span', {class: 'note'}, 'not checked');
}

// A check without a feed is no failed update: there is nothing to check against.
const NOT_CONFIGURED = 'Not configured: no update feed is set, so there is nothing to check. Name one in ' +
  'KORVALIS_FEED_ROOT (an https:// address, or http:// on this machine) and restart the service.';

function planView(plan) {
  const comps = plan && Array.isArray(plan.components) ? plan.components : [];
  if (comps.length === 0) return h('p', {class: 'ok'}, 'Everything is up to date.');
  return h('div', null,
    h('p', {class: 'note'}, `Channel ${plan.channel || '—'}, published ${num(plan.timestampUnix) ? dateTime(num(plan.timestampUnix) * 1000) : '—'}.`),
    table([
      {label: 'Component', get: (c) => c.name},
      {label: 'Installed', get: (c) => c.installedVersion && versionText(c.installedVersion)},
      {label: 'Available', get: (c) => c.availableVersion && versionText(c.availableVersion)},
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
    const accessNote = h('div', {role: 'status', 'data-role': 'access'});
    let access = {canChange: null};
    let alive = true;
    const snap = updates.latest.get('snapshot');
    let checked = planRead(snap && snap.updates);
    let completions = 0;

    const check = h('button', {class: 'btn', type: 'button', 'data-action': 'check', onclick: async () => {
      check.disabled = true;
      fill(plan, waiting('checking the update feed…'));
      const r = await postJson('/api/update/check');
      check.disabled = access.canChange === false;
      if (!alive) return;
      if (!r.ok) {
        const unconfigured = r.data && r.data.feedConfigured === false;
        fill(plan, unconfigured ? h('p', {class: 'note', 'data-role': 'not-configured'}, NOT_CONFIGURED)
          : fallback(`The update feed could not be checked: ${r.error}`));
        return;
      }
      checked = true;
      fill(plan, planView(r.data.updates));
      offer(r.data.updates);
      loadVersions();
    }}, 'Check for updates');
    const apply = h('button', {class: 'btn primary', type: 'button', 'data-action': 'apply', onclick: async () => {
      apply.disabled = true;
      const seen = completions;
      const r = await postJson('/api/update/apply');
      apply.disabled = access.canChange === false;
      if (!alive) return;
      fill(banner, h('div', {class: `banner ${r.ok ? 'ok' : 'error'}`},
        r.ok ? 'The update has started; progress follows below.' : `The update could not start: ${r.error}`));
      // A quick update may have finished before its answer arrived; its plan is then installed.
      if (r.ok && completions === seen) fill(plan, planView(r.data.updates));
    }}, 'Install updates');
    // Installing is offered only once a check found something to install.
    const offer = (p) => {
      apply.hidden = !(p && Array.isArray(p.components) && p.components.length > 0);
    };
    offer(snap && snap.updates);

    el.append(
      pageHead('Updates', 'Installed versions and updates from the update feed.', check, apply),
      accessNote,
      banner,
      h('div', {class: 'grid wide'}, card('Installed versions', versions), card('Available updates', plan), card('Progress', running)));
    fill(versions, waiting());
    fill(plan, snap && snap.updates && Array.isArray(snap.updates.components) && snap.updates.components.length
      ? planView(snap.updates) : h('p', {class: 'empty'}, 'Not checked yet.'));
    let finished = (progress.get('') || {}).terminal === true;
    const redraw = () => {
      fill(running, progressView());
      const last = progress.get('') || {};
      const done = last.terminal === true;
      if (done && !finished) {
        loadVersions();
        if (last.stage === 'completed') {
          completions += 1;
          fill(plan, h('p', {class: 'ok'}, 'Everything offered at the last check is installed.'));
          offer(null);
        }
      }
      finished = done;
    };
    redraw();
    watchers.add(redraw);

    const loadVersions = () => Promise.all([getJson('/api/app/version'), getJson('/api/version')]).then(([app, ver]) => {
      if (!alive) return;
      const parts = [];
      if (app.ok) {
        parts.push(kv([['This program', versionText(app.data.version)], ['Last updated', app.data.updatedAt ? dateTime(app.data.updatedAt) : undefined]]));
      } else {
        parts.push(fallback(app.error));
      }
      if (ver.ok) {
        parts.push(table([
          {label: 'Component', get: ([, name]) => name},
          {label: 'Installed', get: ([key]) => installedText(ver.data[key])},
          {label: 'Latest', get: ([key]) => latestText(ver.data[key])},
        ], COMPONENTS.filter(([key]) => ver.data[key]), {'data-role': 'versions'}));
        // The time of this answer, not of a feed check.
        if (ver.data.checkedAt) parts.push(h('p', {class: 'note'}, `Versions read ${dateTime(ver.data.checkedAt)}.`));
      } else {
        parts.push(fallback(ver.error));
      }
      fill(versions, parts);
    });
    loadVersions();
    readAccess().then((a) => {
      if (!alive || a.canChange !== false) return;
      access = a;
      guard(check, a);
      guard(apply, a);
      fill(accessNote, accessBanner(a, 'Checking for and installing updates'));
    });
    // The channel's snapshot may arrive after the page was drawn.
    const offSnapshot = updates.on('snapshot', (s) => {
      if (!alive || checked || !planRead(s && s.updates)) return;
      checked = true;
      if (Array.isArray(s.updates.components) && s.updates.components.length) fill(plan, planView(s.updates));
      offer(s.updates);
      loadVersions();
    });
    return () => {
      alive = false;
      watchers.delete(redraw);
      offSnapshot();
    };
  },
};
