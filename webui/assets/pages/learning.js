// Learning engine page: status, learning progress, decision records, health predictions and
// the engine's analyses. A route without an engine behind it shows its own answer.

import {h, fill, waiting, card, fallback, jsonView, meter, fmt, num, dateTime, table, stat} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {pageHead} from '../lib/page.js';
import {explanation} from '../lib/decisions.js';

const REFRESH_MS = 15000;

function progressPercent(v) {
  const n = num(v);
  if (n === undefined) return undefined;
  return n <= 1 ? n * 100 : n;
}

function statusView(d) {
  const p = progressPercent(d.learningProgress);
  const phases = 5;
  const phaseNo = num(d.phaseNumber);
  const learning = phaseNo !== undefined && phaseNo < 2;
  return h('div', null,
    h('div', {class: 'stats'},
      stat('Phase', d.phase),
      stat('Step', phaseNo !== undefined ? `${fmt(phaseNo + 1, 0)} of ${phases}` : undefined),
      stat('Progress', p !== undefined ? fmt(p, 1) : undefined, '%'),
      stat('Anomalies found', fmt(d.totalAnomaliesDetected, 0)),
      stat('Confidence', num(d.confidenceScore) !== undefined ? fmt(num(d.confidenceScore) * 100, 1) : undefined, '%')),
    p !== undefined ? meter(p, {progress: true}) : null,
    h('p', {class: 'note', 'data-engine-state': d.isActive ? 'running' : 'stopped'},
      !d.isActive ? 'The engine is not running.'
        : learning ? 'The engine is still learning what is normal for this machine; predictions and alarms follow once it has seen enough.'
          : 'The engine is running.'));
}

function progressView(d) {
  const stages = Array.isArray(d.stages) ? d.stages : [];
  if (!stages.length) return jsonView(d);
  return h('div', null,
    d.currentPhase ? h('p', {class: 'note'}, `Current phase: ${d.currentPhase}`) : null,
    table([
      {label: 'Stage', get: (s) => s.name},
      {label: 'Status', get: (s) => s.status},
      {label: 'Samples', num: true, get: (s) => `${fmt(s.samplesCollected, 0)} / ${fmt(s.samplesRequired, 0)}`},
      {label: 'Progress', get: (s) => {
        // From the sample counts: the stage's own figure is not on one scale for every stage.
        const got = num(s.samplesCollected);
        const need = num(s.samplesRequired);
        const p = need ? Math.min(100, (100 * (got || 0)) / need) : s.status === 'Completed' ? 100 : 0;
        return h('div', {style: 'min-width:6rem', title: `${fmt(p, 1)} %`}, meter(p, {progress: true}));
      }},
    ], stages));
}

function recordsView(d) {
  const records = [...(d.earlyWarnings || []), ...(d.alarms || [])];
  return h('div', null,
    h('p', {class: 'note'}, d.pipelineEnabled ? 'The decision pipeline is on.' : 'The decision pipeline is off.'),
    records.length === 0 ? h('p', {class: 'empty'}, 'No early warnings or alarms.')
      : table([
        {label: 'Tier', get: (r) => (r.tier === 'alarm' ? h('span', {class: 'sev sev-critical'}, 'alarm') : h('span', {class: 'sev sev-warning'}, 'early warning'))},
        {label: 'Component', get: (r) => [r.componentType, r.componentId].filter(Boolean).join(' · ')},
        {label: 'Metric', get: (r) => r.metricName},
        {label: 'Summary', get: (r) => h('div', null, r.summary,
          r.description || r.recommendedAction || r.evidence ? h('details', null, h('summary', null, 'Explanation'), explanation(r)) : null)},
        {label: 'Confidence', num: true, get: (r) => (num(r.confidence) !== undefined ? `${fmt(num(r.confidence) * 100, 0)} %` : undefined)},
        {label: 'Since', get: (r) => dateTime(num(r.firstDetectedMs))},
      ], records));
}

function predictionsView(d) {
  const preds = Array.isArray(d.predictions) ? d.predictions : [];
  const init = d.initializationStatus || {};
  const stage = d.learningStage || {};
  const names = d.componentNames || {};
  const known = d.systemHealth !== undefined || d.learningStage !== undefined;
  return h('div', null,
    !known ? null : h('div', {class: 'stats'},
      stat('System health', d.systemHealth),
      stat('Confidence', d.confidencePercentage !== undefined ? fmt(d.confidencePercentage, 0) : undefined, '%'),
      stat('Stage', stage.stageName)),
    init.message ? h('p', {class: 'note'}, init.isInitializing && num(init.secondsUntilReady) ? `${init.message} (about ${fmt(init.secondsUntilReady, 0)} s)` : init.message) : null,
    stage.stageDescription ? h('p', {class: 'note'}, stage.stageDescription) : null,
    preds.length === 0 ? h('p', {class: 'empty'}, 'No health predictions.')
      : table([
        {label: 'Component', get: (p) => p.componentName || names[String(p.componentType).toUpperCase()] || p.componentType},
        {label: 'Failure probability', num: true, get: (p) => `${fmt(num(p.failureProbability) * 100, 1)} %`},
        {label: 'Time to failure', num: true, get: (p) => (num(p.timeToFailureHours) ? `${fmt(p.timeToFailureHours, 0)} h` : undefined)},
        {label: 'Severity', get: (p) => p.severity},
        {label: 'Recommendation', get: (p) => p.recommendation},
      ], preds));
}

// The figures as a list, the alert pipeline's stages as a table of their own.
function statisticsView(d) {
  const {v2Pipeline: pipeline, ...rest} = d || {};
  const stages = pipeline && Array.isArray(pipeline.stages) ? pipeline.stages : [];
  return h('div', null, jsonView(rest),
    stages.length === 0 ? null : h('div', null,
      h('p', {class: 'note'}, `Alert pipeline: ${fmt(pipeline.totalProcessed, 0)} processed, ${fmt(pipeline.alertsGenerated, 0)} alerts generated`),
      table([
        {label: 'Stage', get: (s) => s.name},
        {label: 'Processed', num: true, get: (s) => fmt(s.processed, 0)},
        {label: 'Passed', num: true, get: (s) => fmt(s.passed, 0)},
        {label: 'Rejected', num: true, get: (s) => fmt(s.rejected, 0)},
        {label: 'Status', get: (s) => s.status},
      ], stages)));
}

function recommendationsView(d) {
  const list = Array.isArray(d.recommendations) ? d.recommendations : [];
  return list.length ? h('ul', null, list.map((r) => h('li', null, r.text))) : h('p', {class: 'empty'}, 'No recommendations.');
}

const SECTIONS = [
  ['status', 'Engine status', '/api/che/status', statusView],
  ['progress', 'Learning progress', '/api/che/learning-progress', progressView],
  ['predictions', 'Health predictions', '/api/health-predictions', predictionsView],
  ['records', 'Decision records', '/api/che/decision-records', recordsView],
  ['statistics', 'Statistics', '/api/che/statistics', statisticsView],
  ['recommendations', 'Model recommendations', '/api/recommendations', recommendationsView],
  ['bottleneck', 'Bottlenecks', '/api/bottleneck', jsonView],
  ['degradation', 'Degradation', '/api/degradation', jsonView],
];

export default {
  id: 'learning',
  title: 'Learning',
  mount(el) {
    const slots = new Map(SECTIONS.map(([id]) => [id, h('div', {'data-section': id})]));
    let timer = null;
    let alive = true;
    el.append(
      pageHead('Learning engine', 'What the learning engine has learned, decided and predicts.'),
      h('div', {class: 'grid wide'}, SECTIONS.map(([id, title]) => card(title, slots.get(id)))));
    for (const s of slots.values()) fill(s, waiting());

    async function load() {
      await Promise.all(SECTIONS.map(async ([id, , path, view]) => {
        const r = await getJson(path);
        if (!alive) return;
        const slot = slots.get(id);
        if (!r.ok) fill(slot, fallback(r.error, r.status));
        else fill(slot, view(r.data));
      }));
      if (alive) timer = setTimeout(load, REFRESH_MS);
    }
    load();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  },
};
