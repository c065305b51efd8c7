// The learning engine's decision records: what it found (the one reading of them both the
// Alerts and the Learning page show), their bilingual explanation (English shown, Greek on
// request) and the user's verdict on them.

import {h, fill, kv, num, dateTime} from './dom.js';
import {postJson} from './api.js';
import {guard} from './access.js';

// What the engine found, from its decision records: the active alarms and early warnings, then
// the ones of this run that have ended.
export function findings(records) {
  const r = records || {};
  return {
    active: [...(r.alarms || []), ...(r.earlyWarnings || [])],
    ended: Array.isArray(r.history) ? r.history : [],
  };
}

const ENDED = {
  back_to_normal: 'the reading came back within its normal and stayed there',
  learned_as_normal: 'the engine now counts the new level as normal for this machine',
  expired: 'nothing confirmed it within its time to live',
  confidence_dropped: 'the engine\'s confidence in it fell away',
  alarm_resolved: 'the findings behind it no longer held',
};

// A finding judged against a fixed mark before its normal was known ended below the mark: it
// had no normal to come back to.
const ENDED_NORMAL_UNKNOWN = {back_to_normal: 'the reading came back below its mark and stayed there'};

// "Ended <time>: <why>."
export function endedText(r) {
  const unknown = Array.isArray(r.reasonCodes) && r.reasonCodes.includes('normal_unknown');
  const why = (unknown && ENDED_NORMAL_UNKNOWN[r.resolution]) || ENDED[r.resolution] ||
    (r.resolution ? r.resolution.replace(/_/g, ' ') : 'no reason recorded');
  return `Ended ${dateTime(num(r.resolvedAtMs)) || ''}: ${why}.`;
}

// The description holds three English lines (effect, cause, solution), then the three Greek
// ones, then the evidence; the recommended action is "EN: …" and "EL: …" on two lines.
export function splitExplanation(record) {
  const lines = String(record.description || '').split('\n');
  const action = String(record.recommendedAction || '').split('\n');
  const pick = (prefix) => (action.find((l) => l.startsWith(prefix)) || '').slice(prefix.length);
  return {
    en: lines.slice(0, 3).filter(Boolean),
    el: lines.slice(3, 6).filter(Boolean),
    extra: lines.slice(6).filter(Boolean),
    actionEn: pick('EN: '),
    actionEl: pick('EL: '),
  };
}

// English explanation with a button that switches it to Greek and back.
export function explanation(record) {
  const x = splitExplanation(record);
  if (!x.en.length && !x.actionEn && !record.evidence) return null;
  const body = h('div', {class: 'explanation', lang: 'en'});
  let greek = false;
  const show = () => {
    body.setAttribute('lang', greek ? 'el' : 'en');
    fill(body, kv([
      [greek ? 'Εξήγηση' : 'Explanation', (greek ? x.el : x.en).join(' ')],
      [greek ? 'Προτεινόμενη ενέργεια' : 'Recommended action', greek ? x.actionEl : x.actionEn],
      [greek ? 'Στοιχεία' : 'Evidence', x.extra.join(' ') || record.evidence],
    ]));
  };
  const toggle = x.el.length || x.actionEl
    ? h('button', {class: 'btn', type: 'button', 'data-action': 'language', onclick: () => {
      greek = !greek;
      toggle.textContent = greek ? 'English' : 'Ελληνικά (Greek)';
      show();
    }}, 'Ελληνικά (Greek)')
    : null;
  show();
  return h('div', null, body, toggle);
}

// "This was a false alarm" / "This was right": the verdict goes to the engine's learning. A
// viewer the service would refuse (`access`, from readAccess) sees them disabled with the reason.
export function feedbackButtons(record, access, onDone) {
  const note = h('span', {class: 'note', role: 'status'});
  const send = async (feedback) => {
    const r = await postJson('/api/che/anomaly-feedback', {anomalyId: record.id, feedback});
    fill(note, r.ok ? 'Thank you: the engine learns from this.' : `Could not send the feedback: ${r.error}`);
    if (onDone) onDone(r.ok);
  };
  const refused = access || {canChange: null};
  return h('div', {class: 'actions', style: 'margin-top:0.6rem'},
    guard(h('button', {class: 'btn', type: 'button', 'data-action': 'false-alarm', onclick: () => send('incorrect')}, 'This was a false alarm'), refused),
    guard(h('button', {class: 'btn primary', type: 'button', 'data-action': 'was-right', onclick: () => send('correct')}, 'This was right'), refused),
    note);
}
