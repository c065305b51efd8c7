// Korvalis dashboard: navigation, the live stream and the page life cycle.

import {getJson} from './lib/api.js';
import {h, fill, prefs} from './lib/dom.js';
import {live, updates} from './lib/stream.js';
import './lib/history.js';
import {useView} from './lib/view.js';

import dashboard from './pages/dashboard.js';
import cpu from './pages/cpu.js';
import gpu from './pages/gpu.js';
import memory from './pages/memory.js';
import storage from './pages/storage.js';
import network from './pages/network.js';
import motherboard from './pages/motherboard.js';
import processes from './pages/processes.js';
import hardware from './pages/hardware.js';
import alerts from './pages/alerts.js';
import learning from './pages/learning.js';
import settings from './pages/settings.js';
import updatesPage from './pages/updates.js';

// Each page: {id, title, view?, mount(root) -> unmount function}. `view` is the service's
// active view while the page is open; pages without one leave the service in its dashboard view.
const PAGES = [dashboard, cpu, gpu, memory, storage, network, motherboard, processes, hardware, alerts,
  learning, settings, updatesPage];

const nav = document.getElementById('nav');
const root = document.getElementById('page');
let current = null;
let unmount = null;

function buildNav() {
  for (const p of PAGES) {
    nav.append(h('a', {href: `#/${p.id}`, 'data-page': p.id},
      h('span', null, p.title),
      p.id === 'alerts' ? h('span', {class: 'count', id: 'alert-count', 'aria-label': 'active alerts'}) : null));
  }
}

function route() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1] || 'dashboard';
  const page = PAGES.find((p) => p.id === id) || dashboard;
  if (current === page) return;
  if (unmount) {
    try {
      unmount();
    } catch (e) {
      console.warn('page cleanup failed', e);
    }
  }
  unmount = null;
  current = page;
  for (const a of nav.querySelectorAll('a')) {
    if (a.dataset.page === page.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = `${page.title} · Korvalis`;
  if (page.view !== null) useView(page.view || 'dashboard');
  const el = h('div', {class: 'page-body', 'data-page': page.id});
  fill(root, el);
  unmount = page.mount(el) || null;
  root.focus({preventScroll: true});
  const link = nav.querySelector(`a[data-page="${page.id}"]`);
  if (link && link.scrollIntoView) link.scrollIntoView({block: 'nearest', inline: 'nearest'});
}

function showAlertCount(doc) {
  const el = document.getElementById('alert-count');
  if (!el || !doc || !Array.isArray(doc.alerts)) return;
  const active = doc.alerts.filter((a) => a.status === 'active').length;
  el.textContent = active > 0 ? String(active) : '';
}

async function loadPrefs() {
  const r = await getJson('/api/config');
  if (r.ok && r.data && r.data.values) {
    const v = r.data.values;
    if (v.TEMP_UNIT === 'f' || v.TEMP_UNIT === 'c') prefs.tempUnit = v.TEMP_UNIT;
    if (['dmy', 'mdy', 'ymd'].includes(v.DATE_FORMAT)) prefs.dateFormat = v.DATE_FORMAT;
  }
}

async function main() {
  buildNav();
  live.start(document.getElementById('stream-status'));
  updates.start();
  updates.on('alerts', showAlertCount);
  getJson('/api/alerts').then((r) => r.data && showAlertCount(r.data));
  // Units and date order come from the settings; a slow answer does not hold up the page.
  await Promise.race([loadPrefs(), new Promise((r) => setTimeout(r, 1500))]);
  window.addEventListener('hashchange', route);
  // Charts take their colours when drawn: draw the page again when the theme changes.
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    current = null;
    route();
  });
  route();
}

main();
