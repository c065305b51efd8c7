// Processes page: the service's sorted process views; choosing a view also makes it the
// service's active view.

import {h, fill, waiting, card, fallback, dateTime, num} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {useView} from '../lib/view.js';
import {pageHead} from '../lib/page.js';
import {processTable} from '../lib/procs.js';

const KINDS = [
  ['cpu', 'CPU'],
  ['memory', 'Memory'],
  ['gpu', 'GPU'],
  ['disk', 'Disk'],
  ['network', 'Network'],
];
const LIMIT = 25;
const POLL_MS = 3000;

let active = 'cpu';

export default {
  id: 'processes',
  title: 'Processes',
  view: null,
  mount(el) {
    const list = h('div', {'aria-live': 'polite'});
    const stamp = h('span', {class: 'note'});
    const tabs = h('div', {class: 'tabs', role: 'tablist'});
    let token = 0;
    let timer = null;

    async function load(kind) {
      const mine = ++token;
      const r = await getJson(`/api/processes/${kind}?limit=${LIMIT}`);
      if (mine !== token) return;
      if (!r.ok) {
        fill(list, fallback(r.error));
      } else {
        fill(list, processTable(kind, r.data.processes, {withDisk: true}));
        list.dataset.kind = kind;
        fill(stamp, num(r.data.timestampMs) ? `updated ${dateTime(num(r.data.timestampMs))}` : '');
      }
      clearTimeout(timer);
      timer = setTimeout(() => load(kind), POLL_MS);
    }

    function select(kind) {
      active = kind;
      for (const b of tabs.children) b.setAttribute('aria-selected', String(b.dataset.kind === kind));
      fill(list, waiting());
      useView(kind);
      load(kind);
    }

    for (const [kind, label] of KINDS) {
      tabs.append(h('button', {type: 'button', role: 'tab', 'data-kind': kind, onclick: () => select(kind)}, label));
    }
    el.append(pageHead('Processes', `The ${LIMIT} processes at the top of each view.`, stamp), tabs, card('Processes', list));
    select(active);
    return () => {
      token += 1;
      clearTimeout(timer);
    };
  },
};
