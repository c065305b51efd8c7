// Alerts page: one card per event. A learning-engine record and the alerts row it wrote share an
// id and are shown as one card: the record's figures (as of its newest reading), the user's
// verdict and the row's acknowledge, suppress and dismiss. Ended records follow as history, with
// when and why they ended; rows no record owns (other sources, older episodes) come last.

import {h, fill, waiting, fmt, num, dateTime, fallback, kv, temp} from '../lib/dom.js';
import {getJson, postJson} from '../lib/api.js';
import {updates} from '../lib/stream.js';
import {pageHead} from '../lib/page.js';
import {explanation, feedbackButtons, findings, endedText} from '../lib/decisions.js';
import {readAccess, accessBanner, guard} from '../lib/access.js';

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

// A figure a row carries only when it was measured (null or absent otherwise).
function values(a) {
  const has = (v) => num(v) !== undefined;
  const pairs = [
    ['Current value', has(a.currentValue) ? measured(a.currentValue, a.units) : undefined],
    ['Threshold', has(a.thresholdValue) ? measured(a.thresholdValue, a.units) : undefined],
    ['Baseline', has(a.baselineValue) ? measured(a.baselineValue, a.units) : undefined],
    ['Deviation', has(a.deviationSigma) ? `${fmt(a.deviationSigma, 2)} σ` : undefined],
    ['Failure probability', has(a.failureProbability) ? `${fmt(num(a.failureProbability) * 100, 1)} %` : undefined],
    ['Time to failure', has(a.timeToFailureHours) ? `${fmt(a.timeToFailureHours, 1)} h` : undefined],
    ['Confidence', has(a.confidenceScore) ? `${fmt(num(a.confidenceScore) * 100, 0)} %` : undefined],
  ];
  return pairs.filter(([, v]) => v !== undefined);
}

// A record's readings in their unit: the first and the newest, each with its time, and the
// learned normal they are measured against. A record whose figure is a score (no unit of a
// reading) shows none here; its score is in the evidence.
function readings(r) {
  const units = r.metricUnits;
  if (!units || units === 'score' || num(r.metricValue) === undefined) return [];
  const first = num(r.firstValue);
  const firstAt = num(r.firstDetectedMs);
  const lastAt = num(r.lastReadingMs);
  const pairs = [];
  if (first !== undefined && (first !== num(r.metricValue) || (lastAt && firstAt && lastAt !== firstAt))) {
    pairs.push(['First reading', `${measured(first, units)}${firstAt ? ` at ${dateTime(firstAt)}` : ''}`]);
  }
  pairs.push(['Newest reading', `${measured(r.metricValue, units)}${lastAt ? ` at ${dateTime(lastAt)}` : ''}`]);
  // The reference is what the reading was measured against: a learned normal or a fixed limit.
  if (num(r.referenceValue) > 0) pairs.push(['Compared with', measured(r.referenceValue, units)]);
  return pairs;
}

export default {
  id: 'alerts',
  title: 'Alerts',
  mount(el) {
    const banner = h('div', {role: 'status'});
    const accessNote = h('div', {role: 'status', 'data-role': 'access'});
    // Until the service says otherwise the actions are offered; a refusal still reports why.
    let access = {canChange: null};
    const active = h('div', {class: 'stack', id: 'alert-list'});
    const history = h('div', {class: 'stack', id: 'engine-history'});
    const stamp = h('span', {class: 'note'});
    // The two sources: the alerts rows and the engine's records; a card is drawn once both have
    // answered, so a record and its row never show apart.
    let rows = null;
    let rowsError = null;
    let records = null;
    let recordsError = null;
    let shown = null;
    let timer = null;
    let recordTimer = null;
    let alive = true;

    function draw() {
      if (rows === null && rowsError === null) return;
      if (records === null && recordsError === null) return;
      const key = JSON.stringify([rows, rowsError, records, recordsError]);
      if (key === shown) return;
      shown = key;
      const byId = new Map((rows || []).map((a) => [a.id, a]));
      const {active: live, ended} = findings(records);
      const owned = new Set([...live, ...ended].map((r) => r.id));
      const cards = live.map((r) => recordCard(r, byId.get(r.id)));
      const others = (rows || []).filter((a) => !owned.has(a.id)).map(alertCard);
      const notes = [];
      if (recordsError) notes.push(fallback(`The learning engine's decisions cannot be read: ${recordsError}`));
      if (rowsError) notes.push(fallback(`Alerts cannot be read: ${rowsError}`));
      if (!cards.length && !others.length) {
        notes.push(h('section', {class: 'card'}, h('p', {class: 'empty'},
          records && !records.pipelineEnabled ? 'No active alerts. The learning engine\'s decisions are switched off.' : 'No active alerts.')));
      }
      fill(active, ...notes, ...cards, ...others);
      fill(history, ended.length ? h('h2', {style: 'margin:1.2rem 0 0.2rem'}, 'Ended: the learning engine\'s findings of this run') : null,
        ...ended.map((r) => recordCard(r, byId.get(r.id))));
    }

    function renderRows(doc) {
      if (!doc || !Array.isArray(doc.alerts)) return;
      fill(stamp, doc.timestamp ? `as of ${dateTime(doc.timestamp)}` : '');
      rows = doc.error ? [] : doc.alerts;
      rowsError = doc.error || null;
      draw();
    }

    async function load() {
      const r = await getJson('/api/alerts');
      if (!alive) return;
      if (r.data && Array.isArray(r.data.alerts)) renderRows(r.data);
      else {
        rows = [];
        rowsError = r.error;
        draw();
      }
      clearTimeout(timer);
      timer = setTimeout(load, POLL_MS);
    }

    async function loadRecords() {
      const r = await getJson('/api/che/decision-records');
      if (!alive) return;
      if (r.ok && Array.isArray(r.data.alarms)) {
        records = r.data;
        recordsError = null;
      } else {
        records = null;
        recordsError = r.error;
      }
      draw();
      clearTimeout(recordTimer);
      recordTimer = setTimeout(loadRecords, POLL_MS);
    }

    // One event: the engine's record, with the alerts row it wrote (same id) when there is one.
    function recordCard(r, row) {
      const alarm = r.tier === 'alarm';
      const ended = num(r.resolvedAtMs) !== undefined;
      const sev = ended ? 'info' : alarm ? 'critical' : 'warning';
      const label = `${alarm ? 'alarm' : 'early warning'}${ended ? ', ended' : ''}`;
      const figures = readings(r);
      return h('section', {class: `card alert sev-border-${sev}`, 'data-record-id': r.id, 'data-tier': r.tier,
        'data-ended': ended ? r.resolution || '' : null, 'data-alert-id': row ? row.id : null, 'data-status': row ? row.status : null},
        h('h2', null, h('span', {class: `sev sev-${sev}`}, label),
          r.summary || [r.componentType, r.metricName].filter(Boolean).join(' ')),
        h('div', {class: 'meta'},
          h('span', null, `since ${dateTime(num(r.firstDetectedMs)) || '—'}`),
          h('span', null, [r.componentType, r.componentId].filter(Boolean).join(' · ')),
          r.processPid || r.processPath ? h('span', {'data-process': ''},
            [r.processPid ? `pid ${r.processPid}` : '', r.processUser ? `user ${r.processUser}` : '', r.processPath || ''].filter(Boolean).join(' · ')) : null,
          h('span', {class: 'tag'}, r.metricName),
          num(r.confidence) !== undefined ? h('span', {class: 'tag'}, `confidence ${fmt(num(r.confidence) * 100, 0)} %`) : null,
          row ? h('span', {class: 'tag status'}, row.status) : null),
        ended ? h('p', {'data-ended-text': ''}, endedText(r)) : null,
        figures.length ? h('div', {'data-figure': ''}, kv(figures)) : null,
        explanation(r),
        feedbackButtons(r, access),
        row ? rowActions(row) : null);
    }

    async function act(a, action, body) {
      const r = await postJson(`/api/alerts/${encodeURIComponent(a.id)}/${action}`, body);
      const done = {acknowledge: 'acknowledged', dismiss: 'dismissed', suppress: 'suppressed'}[action];
      fill(banner, h('div', {class: `banner ${r.ok ? 'ok' : 'error'}`},
        r.ok ? `Alert "${a.title || a.id}" ${done}.` : `Could not update the alert: ${r.error}`));
      shown = null;
      load();
    }

    function rowActions(a) {
      const days = h('select', {'aria-label': 'Suppress for'},
        h('option', {value: '1'}, '1 day'), h('option', {value: '7', selected: true}, '7 days'), h('option', {value: '30'}, '30 days'));
      if (access.canChange === false) days.disabled = true;
      return h('div', {class: 'actions', style: 'margin-top:0.6rem'},
        a.acknowledged ? null : guard(h('button', {class: 'btn primary', type: 'button', 'data-action': 'acknowledge', onclick: () => act(a, 'acknowledge')}, 'Acknowledge'), access),
        guard(h('button', {class: 'btn', type: 'button', 'data-action': 'suppress', onclick: () => act(a, 'suppress', {days: Number(days.value)})}, 'Suppress'), access),
        days,
        guard(h('button', {class: 'btn danger', type: 'button', 'data-action': 'dismiss', onclick: () => act(a, 'dismiss')}, 'Dismiss'), access));
    }

    function alertCard(a) {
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
        rowActions(a));
    }

    el.append(pageHead('Alerts', 'Active alarms, early warnings and alerts, newest first; then the learning engine\'s findings that have ended.', stamp),
      accessNote, banner, active, history);
    fill(active, waiting());
    const off = updates.on('alerts', renderRows);
    // The summary event carries the records without their explanations: a change of the listed
    // records fetches them with explanations.
    const offSummary = updates.on('che-summary', (doc) => {
      const d = doc && doc.decisionRecords;
      if (!d || !Array.isArray(d.alarms) || !Array.isArray(d.earlyWarnings)) return;
      const ids = (x) => JSON.stringify([...(x.alarms || []), ...(x.earlyWarnings || []), ...(x.history || [])]
        .map((r) => [r.id, r.tier, r.confidence, r.metricValue, r.resolvedAtMs]));
      if (!records || ids(d) !== ids(records)) loadRecords();
    });
    load();
    loadRecords();
    readAccess().then((a) => {
      if (!alive || a.canChange === null) return;
      access = a;
      fill(accessNote, a.canChange ? null : accessBanner(a, 'Acknowledging, suppressing or dismissing an alert, or telling the engine whether it was right,'));
      shown = null;
      draw();
    });
    return () => {
      alive = false;
      off();
      offSummary();
      clearTimeout(timer);
      clearTimeout(recordTimer);
    };
  },
};
