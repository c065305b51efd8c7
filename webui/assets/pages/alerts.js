// Alerts page: the learning engine's alarms and early warnings with the user's verdict on them,
// and the active and acknowledged alerts, with acknowledge, dismiss and suppress.

import {h, fill, waiting, fmt, num, dateTime, fallback, kv, temp} from '../lib/dom.js';
import {getJson, postJson} from '../lib/api.js';
import {updates} from '../lib/stream.js';
import {pageHead} from '../lib/page.js';
import {explanation, feedbackButtons} from '../lib/decisions.js';

const POLL_MS = 5000;

// A figure of an alert in the unit the engine recorded for it; without one the number is shown
// as it is, marked, rather than given a unit it may not have.
function measured(value, units) {
  if (num(value) === undefined) return undefined;
  if (units === 'C' || units === '°C') return temp(value);
  if (units === '%') return `${fmt(value, 2)} %`;
  if (units) return `${fmt(value, 2)} ${units}`;
  return `${fmt(value, 2)} (unit not recorded)`;
}

function values(a) {
  const pairs = [
    ['Current value', num(a.currentValue) ? measured(a.currentValue, a.units) : undefined],
    ['Threshold', num(a.thresholdValue) ? measured(a.thresholdValue, a.units) : undefined],
    ['Baseline', num(a.baselineValue) ? measured(a.baselineValue, a.units) : undefined],
    ['Deviation', num(a.deviationSigma) ? `${fmt(a.deviationSigma, 2)} σ` : undefined],
    ['Failure probability', num(a.failureProbability) ? `${fmt(num(a.failureProbability) * 100, 1)} %` : undefined],
    ['Time to failure', num(a.timeToFailureHours) ? `${fmt(a.timeToFailureHours, 1)} h` : undefined],
    ['Confidence', num(a.confidenceScore) ? `${fmt(num(a.confidenceScore) * 100, 0)} %` : undefined],
  ];
  return pairs.filter(([, v]) => v !== undefined);
}

export default {
  id: 'alerts',
  title: 'Alerts',
  mount(el) {
    const banner = h('div', {role: 'status'});
    const list = h('div', {class: 'stack', id: 'alert-list'});
    const engineList = h('div', {class: 'stack', id: 'engine-records'});
    let shownRecords = null;
    let recordTimer = null;
    const stamp = h('span', {class: 'note'});
    let shown = null;
    let timer = null;
    let alive = true;

    function render(doc) {
      if (!doc || !Array.isArray(doc.alerts)) return;
      const key = JSON.stringify(doc.alerts) + (doc.error || '');
      if (key === shown) return;
      shown = key;
      fill(stamp, doc.timestamp ? `as of ${dateTime(doc.timestamp)}` : '');
      if (doc.error) {
        fill(list, fallback(`Alerts cannot be read: ${doc.error}`));
        return;
      }
      if (doc.alerts.length === 0) {
        fill(list, h('section', {class: 'card'}, h('p', {class: 'empty'}, 'No active alerts.')));
        return;
      }
      fill(list, doc.alerts.map(alertCard));
    }

    async function load() {
      const r = await getJson('/api/alerts');
      if (!alive) return;
      if (r.data && Array.isArray(r.data.alerts)) render(r.data);
      else fill(list, fallback(r.error, r.status));
      clearTimeout(timer);
      timer = setTimeout(load, POLL_MS);
    }

    function renderRecords(d) {
      if (!d || !Array.isArray(d.alarms) || !Array.isArray(d.earlyWarnings)) return;
      const records = [...d.alarms, ...d.earlyWarnings];
      const key = JSON.stringify(records.map((r) => [r.id, r.tier, r.confidence]));
      if (key === shownRecords) return;
      shownRecords = key;
      if (!records.length) {
        fill(engineList, h('section', {class: 'card'}, h('h2', null, 'Learning engine'),
          h('p', {class: 'empty'}, d.pipelineEnabled ? 'The learning engine has no alarms or early warnings.'
            : 'The learning engine\'s decisions are switched off.')));
        return;
      }
      fill(engineList, records.map(recordCard));
    }

    async function loadRecords() {
      const r = await getJson('/api/che/decision-records');
      if (!alive) return;
      if (r.ok) renderRecords(r.data);
      else fill(engineList, fallback(`The learning engine's decisions cannot be read: ${r.error}`, r.status));
      clearTimeout(recordTimer);
      recordTimer = setTimeout(loadRecords, POLL_MS);
    }

    function recordCard(r) {
      const alarm = r.tier === 'alarm';
      const sev = alarm ? 'critical' : 'warning';
      return h('section', {class: `card alert sev-border-${sev}`, 'data-record-id': r.id, 'data-tier': r.tier},
        h('h2', null, h('span', {class: `sev sev-${sev}`}, alarm ? 'alarm' : 'early warning'),
          r.summary || [r.componentType, r.metricName].filter(Boolean).join(' ')),
        h('div', {class: 'meta'},
          h('span', null, dateTime(num(r.firstDetectedMs)) || ''),
          h('span', null, [r.componentType, r.componentId].filter(Boolean).join(' · ')),
          h('span', {class: 'tag'}, r.metricName),
          num(r.metricValue) !== undefined && r.metricUnits
            ? h('span', {class: 'tag', 'data-figure': ''}, `${measured(r.metricValue, r.metricUnits)}, reference ${measured(r.referenceValue, r.metricUnits)}`) : null,
          num(r.confidence) !== undefined ? h('span', {class: 'tag'}, `confidence ${fmt(num(r.confidence) * 100, 0)} %`) : null),
        explanation(r),
        feedbackButtons(r));
    }

    async function act(a, action, body) {
      const r = await postJson(`/api/alerts/${encodeURIComponent(a.id)}/${action}`, body);
      const done = {acknowledge: 'acknowledged', dismiss: 'dismissed', suppress: 'suppressed'}[action];
      fill(banner, h('div', {class: `banner ${r.ok ? 'ok' : 'error'}`},
        r.ok ? `Alert "${a.title || a.id}" ${done}.` : `Could not update the alert: ${r.error}`));
      shown = null;
      load();
    }

    function alertCard(a) {
      const days = h('select', {'aria-label': 'Suppress for'},
        h('option', {value: '1'}, '1 day'), h('option', {value: '7', selected: true}, '7 days'), h('option', {value: '30'}, '30 days'));
      // A row the learning engine stored carries its explanation in English and Greek: shown like
      // the engine's records, English first, Greek on request.
      const bilingual = /^EN: /.test(a.recommendedAction || '') ? explanation({description: a.message, recommendedAction: a.recommendedAction}) : null;
      const details = [['Recommended action', bilingual ? undefined : a.recommendedAction], ['Why it matters', a.whyImportant], ['How to fix', a.howToFix]]
        .filter(([, v]) => v);
      const shownValues = values(a);
      return h('section', {class: `card alert sev-border-${a.severity}`, 'data-alert-id': a.id, 'data-status': a.status},
        h('h2', null, h('span', {class: `sev sev-${a.severity}`}, a.severity), a.title || a.alertType || 'Alert'),
        h('div', {class: 'meta'},
          h('span', null, dateTime(num(a.timestampMs)) || ''),
          h('span', null, [a.component, a.componentId].filter(Boolean).join(' · ')),
          h('span', {class: 'tag'}, a.alertType),
          h('span', {class: 'tag status'}, a.status)),
        bilingual || (a.message ? h('p', null, a.message) : null),
        shownValues.length ? kv(shownValues) : null,
        details.length ? h('details', null, h('summary', null, 'What to do'), kv(details)) : null,
        h('div', {class: 'actions', style: 'margin-top:0.6rem'},
          a.acknowledged ? null : h('button', {class: 'btn primary', type: 'button', 'data-action': 'acknowledge', onclick: () => act(a, 'acknowledge')}, 'Acknowledge'),
          h('button', {class: 'btn', type: 'button', 'data-action': 'suppress', onclick: () => act(a, 'suppress', {days: Number(days.value)})}, 'Suppress'),
          days,
          h('button', {class: 'btn danger', type: 'button', 'data-action': 'dismiss', onclick: () => act(a, 'dismiss')}, 'Dismiss')));
    }

    el.append(pageHead('Alerts', 'The learning engine\'s alarms and early warnings, then the active and acknowledged alerts, newest first.', stamp),
      banner, engineList, list);
    fill(list, waiting());
    fill(engineList, waiting());
    const off = updates.on('alerts', render);
    // The summary event carries the records without their explanations: a change of the listed
    // records fetches them with explanations.
    const offSummary = updates.on('che-summary', (doc) => {
      const d = doc && doc.decisionRecords;
      if (!d || !Array.isArray(d.alarms) || !Array.isArray(d.earlyWarnings)) return;
      const key = JSON.stringify([...d.alarms, ...d.earlyWarnings].map((r) => [r.id, r.tier, r.confidence]));
      if (key !== shownRecords) loadRecords();
    });
    load();
    loadRecords();
    return () => {
      alive = false;
      off();
      offSummary();
      clearTimeout(timer);
      clearTimeout(recordTimer);
    };
  },
};
