// Learning engine page, written as a report: what the engine has learned and how long until its
// next step, what it predicts for this machine's components and from which readings, what it
// found recently and why, what it watches, and how strained each component is. Every figure
// carries its unit or scale; a figure the engine has not measured yet says so. The engine's
// internal figures sit behind a labelled "details" toggle.

import {h, fill, waiting, card, fallback, meter, fmt, num, dateTime, duration, table, stat, kv, yesNo} from '../lib/dom.js';
import {getJson} from '../lib/api.js';
import {pageHead} from '../lib/page.js';
import {explanation, findings, endedText} from '../lib/decisions.js';

const REFRESH_MS = 15000;
const NOT_YET = 'not enough data yet';

function percentText(fraction, digits = 1) {
  const n = num(fraction);
  return n === undefined ? undefined : `${fmt(n * 100, digits)} %`;
}

function about(seconds) {
  const s = num(seconds);
  return s === undefined ? undefined : `about ${duration(s)}`;
}

// How old a figure is: "just now", "40 s ago", "5 min ago". A figure older than STALE_MS is marked
// so it is not read as the machine's state now.
const STALE_MS = 60000;
function age(ms) {
  const t = num(ms);
  if (t === undefined) return undefined;
  const s = Math.max(0, (Date.now() - t) / 1000);
  return s < 5 ? 'just now' : `${duration(s)} ago`;
}

function asOf(ms) {
  const t = num(ms);
  if (t === undefined) return '';
  const old = Date.now() - t > STALE_MS;
  return ` (as of ${dateTime(t)}, ${age(t)}${old ? '; not the current reading' : ''})`;
}

// The steps' sample counts up to the last step, and how long the rest of the way takes at the
// measured pace: [samples left, seconds left] (seconds undefined without a pace).
function ladder(stages, phaseNo, perMinute) {
  let left = 0;
  let total = 0;
  stages.forEach((s, i) => {
    if (i >= stages.length - 1) return;  // the last step goes on for good
    const need = num(s.samplesRequired) || 0;
    total += need;
    if (i > phaseNo) left += need;
    else if (i === phaseNo) left += Math.max(0, need - (num(s.samplesCollected) || 0));
  });
  const rate = num(perMinute);
  return {total, left, totalSeconds: rate ? (total / rate) * 60 : undefined, leftSeconds: rate ? (left / rate) * 60 : undefined};
}

// ---- what the engine has learned ---------------------------------------------------------

function resetNotice(resets) {
  if (!Array.isArray(resets) || resets.length === 0) return null;
  return h('div', {class: 'banner error', 'data-model-reset': ''}, resets.map((r) => h('p', null,
    `The saved ${r.model} model could not be loaded${num(r.atMs) ? ` (${dateTime(num(r.atMs))})` : ''}, so the engine started that model afresh.`,
    r.keptAs ? ` The file that failed is kept as ${r.keptAs}.` : ' The file that failed could not be kept.')));
}

function learnedView(status, progress, predictions) {
  const stages = Array.isArray(progress.stages) ? progress.stages : [];
  const phaseNo = num(status.phaseNumber);
  const current = stages.find((s) => s.status === 'In Progress') || stages[phaseNo] || {};
  const got = num(current.samplesCollected);
  const need = num(current.samplesRequired);
  const inStep = need ? Math.min(100, (100 * (got || 0)) / need) : undefined;
  const last = phaseNo === stages.length - 1;
  const stage = predictions && predictions.learningStage ? predictions.learningStage : {};
  const perMinute = num(status.samplesPerMinute);
  return h('div', null,
    resetNotice(status.modelResets),
    h('p', null, phaseNo === undefined ? 'The engine has not reported its learning step.'
      : `Step ${phaseNo + 1} of ${stages.length || 5}: ${status.phase}${stage.stageDescription ? ` (${stage.stageDescription.toLowerCase()})` : ''}.`),
    h('div', {class: 'stats'},
      stat('Samples learned', fmt(status.samplesProcessed, 0)),
      stat('This step', inStep !== undefined ? `${fmt(got, 0)} of ${fmt(need, 0)}` : undefined, 'samples'),
      stat(last ? 'Next step' : 'Next step in', last ? 'last step' : about(status.secondsUntilNextPhase) || NOT_YET),
      stat('Learning progress', num(status.confidenceScore) !== undefined ? fmt(num(status.confidenceScore) * 100, 1) : undefined, '%')),
    inStep !== undefined ? meter(inStep, {progress: true}) : null,
    h('p', {class: 'note', 'data-engine-state': status.isActive ? 'running' : 'stopped'},
      !status.isActive ? 'The engine is not running.'
        : `The engine takes one sample of the whole machine at a time${perMinute !== undefined ? ` (${fmt(perMinute, 1)} samples a minute, measured)` : ''}. `
          + 'Learning progress (0–100 %) counts the samples learned through the steps, moved by at most 10 points by your verdicts '
          + 'on its findings; it does not measure how often the engine is right.'),
    stages.length === 0 ? null : h('ol', {class: 'steps'}, stages.map((s) => h('li', {'data-step-status': s.status},
      s.status === 'Completed' ? `${s.name}: done (${fmt(s.samplesRequired, 0)} samples)`
        : s.status === 'In Progress' ? `${s.name}: in progress, ${fmt(s.samplesCollected, 0)} of ${fmt(s.samplesRequired, 0)} samples`
          : `${s.name}: next, ${fmt(s.samplesRequired, 0)} samples`))),
    stages.length < 2 ? null : ladderNote(stages, phaseNo, perMinute));
}

// When the engine raises findings, and how long its whole ladder takes at the measured pace.
function ladderNote(stages, phaseNo, perMinute) {
  const l = ladder(stages, phaseNo === undefined ? 0 : phaseNo, perMinute);
  const lastName = stages[stages.length - 1].name;
  const whole = `The steps up to ${lastName} take ${fmt(l.total, 0)} samples`
    + (l.totalSeconds !== undefined ? `, ${about(l.totalSeconds)} at the measured ${fmt(perMinute, 1)} samples a minute` : ', a time the engine cannot tell before it has measured its pace')
    + (phaseNo !== undefined && phaseNo >= stages.length - 1 ? '; this machine has done them all.'
      : l.leftSeconds !== undefined ? `; ${fmt(l.left, 0)} samples are left, ${about(l.leftSeconds)}.` : `; ${fmt(l.left, 0)} samples are left.`);
  return h('div', {'data-ladder': ''},
    h('p', null, 'The engine raises early warnings and alarms from step 1: it compares a figure with its learned normal once it has '
      + 'about 100 samples of it, and a resource that saturates, shifts far or climbs steadily towards its limit is raised in every step. '
      + 'The early steps demand larger departures; drive health findings wait for step 2, and in the first 90 seconds after a start only severe findings are raised.'),
    h('p', null, whole));
}

// ---- health predictions -------------------------------------------------------------------

// The health summary: the predictions' failure risk, overruled by the alarms and early warnings
// the engine holds now (a machine with an active alarm is not "Good").
function healthWord(d, records) {
  const alarms = records && Array.isArray(records.alarms) ? records.alarms.length : 0;
  const warnings = records && Array.isArray(records.earlyWarnings) ? records.earlyWarnings.length : 0;
  if (alarms) return `${alarms} active alarm${alarms > 1 ? 's' : ''}`;
  if (warnings) return `${warnings} early warning${warnings > 1 ? 's' : ''}`;
  return d.systemHealth || NOT_YET;
}

// The engine's active findings about a prediction's component (a drive by its id as well).
function findingsFor(p, records) {
  if (!records) return [];
  const type = String(p.componentType || '').toLowerCase().replace(/^storage$/, 'disk');
  return [...(records.alarms || []), ...(records.earlyWarnings || [])].filter((r) => {
    const rtype = String(r.componentType || '').toLowerCase().replace(/^storage$/, 'disk');
    return rtype === type && (type !== 'disk' || !r.componentId || r.componentId === p.componentId);
  });
}

// A prediction that an active alarm or early warning contradicts defers to it: the prediction's
// "no action needed" is not repeated beside an alarm about the same component.
function deferred(p, records) {
  const found = findingsFor(p, records);
  if (found.length === 0) return null;
  const r = found.find((x) => x.tier === 'alarm') || found[0];
  return h('span', {'data-defers-to': r.id},
    `${r.tier === 'alarm' ? 'Active alarm' : 'Early warning'}: ${r.summary || r.metricName}. See the Alerts page; this prediction does not account for it.`);
}

function predictionsView(d, records) {
  const rows = Array.isArray(d.predictions) ? d.predictions : [];
  const measured = rows.filter((p) => p.status === 'measured');
  const alarms = records && Array.isArray(records.alarms) ? records.alarms.length : 0;
  const warnings = records && Array.isArray(records.earlyWarnings) ? records.earlyWarnings.length : 0;
  return h('div', null,
    h('div', {class: 'stats'}, stat('System health', healthWord(d, records)),
      records ? stat('Active alarms', fmt(alarms, 0)) : null, records ? stat('Early warnings', fmt(warnings, 0)) : null),
    alarms || warnings ? h('p', {class: 'note', 'data-health-records': ''},
      `The failure risk below is ${d.systemHealth ? `"${d.systemHealth}"` : NOT_YET}; the engine's active findings are on the Alerts page.`) : null,
    rows.length === 0 ? h('p', {class: 'empty'}, `No components reported yet: ${NOT_YET}.`)
      : table([
        {label: 'Component', get: (p) => p.componentName || [p.componentType, p.componentId].filter(Boolean).join(' ')},
        {label: 'Failure risk', num: true, get: (p) => (p.status === 'measured' ? percentText(p.failureProbability) : NOT_YET)},
        {label: 'Based on', get: (p) => (p.status === 'measured' ? `${p.basis}${asOf(p.measuredAtMs)}` : p.reason)},
        {label: 'Time to failure', num: true, get: (p) => (num(p.timeToFailureHours) !== undefined ? `about ${duration(num(p.timeToFailureHours) * 3600)}`
          : p.status === 'measured' && !findingsFor(p, records).length ? 'no risk found' : undefined)},
        {label: 'What to do', get: (p) => deferred(p, records) || (p.status === 'measured' ? p.recommendation : undefined)},
      ], rows, {'data-predictions': ''}),
    h('p', {class: 'note'}, measured.length
      ? 'Predicted from this machine\'s own readings, each as of the time shown (the engine analyses every 20 samples). Failure risk is the chance the component fails, 0–100 %.'
      : 'Predictions come from this machine\'s own readings (temperatures, memory use, the drives\' SMART data) once the engine has analysed them.'));
}

// ---- recent findings ----------------------------------------------------------------------

// The same findings as the Alerts page, from the same records: the active ones, then those of
// this run that have ended, each with when and why. "Nothing unusual found" only when there are
// neither.
function findingCard(r) {
  const ended = num(r.resolvedAtMs) !== undefined;
  const kind = r.tier === 'alarm' ? 'alarm' : 'early warning';
  return h('div', {'data-record-id': r.id, 'data-ended': ended ? r.resolution || '' : null},
    h('p', null, h('span', {class: `sev ${ended ? 'sev-info' : r.tier === 'alarm' ? 'sev-critical' : 'sev-warning'}`},
      ended ? `${kind}, ended` : kind),
    ' ', h('strong', null, r.summary || [r.componentType, r.metricName].filter(Boolean).join(' ')),
    h('span', {class: 'note'}, ` since ${dateTime(num(r.firstDetectedMs)) || '—'}`,
      num(r.confidence) !== undefined ? `, certainty of this finding ${fmt(num(r.confidence) * 100, 0)} %` : '')),
    ended ? h('p', {'data-ended-text': ''}, endedText(r)) : null,
    explanation(r));
}

function findingsView(d) {
  if (!d.pipelineEnabled) return h('p', {class: 'empty'}, 'The engine\'s decisions are switched off.');
  const {active, ended} = findings(d);
  if (active.length === 0 && ended.length === 0) return h('p', {class: 'empty'}, 'Nothing unusual found yet.');
  return h('div', {class: 'stack'},
    active.length === 0 ? h('p', {'data-role': 'none-active'}, 'Nothing unusual now.') : null,
    active.map(findingCard),
    ended.length ? h('h3', null, 'Ended in this run') : null,
    ended.map(findingCard),
    h('p', {class: 'note'}, 'The Alerts page shows the same findings with their readings and takes your verdict on them.'));
}

// ---- what it watches ----------------------------------------------------------------------

const COMPONENTS = {CPU: 'CPU', GPU: 'Graphics', Memory: 'Memory', Disk: 'Drives', Network: 'Network', Process: 'Processes (the busiest, the largest and the top disk writers)'};
const FIGURES = {
  utilization_percent: 'load', usage: 'per-core load', load_percent: 'load', temperature: 'temperature', frequency: 'clock speed',
  clock_speed: 'clock speed', power: 'power draw', memory_used: 'memory in use', available_mb: 'available memory',
  committed_mb: 'committed memory', cached_mb: 'cache', usage_percent: 'space used', read_speed: 'read rate', write_speed: 'write rate',
  io_throughput: 'throughput', throughput_mbps: 'throughput', upload_mbps: 'upload', download_mbps: 'download', latency_ms: 'latency',
  cpu_percent: 'CPU use', memory_mb: 'memory', pid: 'count',
};

function watchingView(status) {
  const list = Array.isArray(status.watching) ? status.watching : [];
  if (list.length === 0) return h('p', {class: 'empty'}, `Nothing yet: ${NOT_YET}.`);
  const temps = list.some((w) => (w.figures || []).includes('temperature'));
  return h('div', null,
    kv(list.map((w) => [COMPONENTS[w.component] || w.component,
      [...new Set((w.figures || []).map((f) => FIGURES[f] || f.replace(/_/g, ' ')))].join(', ')])),
    temps ? null : h('p', {class: 'note'}, 'No temperature sensor reports on this machine, so the engine watches no temperatures.'));
}

// ---- strain ------------------------------------------------------------------------------

const STRAIN = {cpu_health: 'CPU (load, temperature)', memory_health: 'Memory (in use)', gpu_health: 'Graphics (load, temperature)',
  storage_health: 'Drives (read and write rates; not their health)'};

// The analyser's notes on how it tempered a bottleneck carry confidences of their own; the
// finding's one confidence is its record's, on the Alerts page.
function plainRecommendation(text) {
  return String(text || '').replace(/\s*\((ML confidence: \d+%|Historical data shows this is normal|Low confidence - monitoring)\)/g, '').trim();
}

function strainView(degradation, bottleneck) {
  const deg = degradation && degradation.degradation;
  const parts = deg && deg.components ? Object.entries(deg.components) : [];
  const b = bottleneck && Array.isArray(bottleneck.bottlenecks) ? bottleneck.bottlenecks[0] : undefined;
  return h('div', null,
    !deg ? h('p', {class: 'empty'}, `Strain: ${NOT_YET}.`) : h('div', null,
      h('p', {class: 'note'}, `Score per component from 0 to 100, where 100 means no strain${asOf(degradation.measuredAtMs)}.`),
      table([
        {label: 'Component', get: ([k]) => STRAIN[k] || k},
        {label: 'Score', num: true, get: ([, v]) => `${fmt(v, 0)} / 100`},
        {label: '', get: ([, v]) => h('div', {style: 'min-width:6rem'}, meter(100 - (num(v) || 0)))},
      ], parts, {'data-strain': ''}),
      Array.isArray(deg.degrading_components) && deg.degrading_components.length
        ? h('p', null, `Strained: ${deg.degrading_components.join(', ')}.`) : null),
    !bottleneck || bottleneck.status === NOT_YET ? null
      : b ? h('p', null, `Bottleneck: ${b.component}, severity ${fmt(b.severity, 0)} %${asOf(bottleneck.measuredAtMs)}. ${plainRecommendation(b.recommendation)}`)
        : h('p', {class: 'note'}, `No bottleneck found${asOf(bottleneck.measuredAtMs)}.`));
}

// ---- details for developers ---------------------------------------------------------------

// [key, label, format] for the engine's statistics; keys not listed here are not shown.
const DETAILS = [
  ['totalSamplesProcessed', 'Samples processed', (v) => fmt(v, 0)],
  ['totalAnomaliesDetected', 'Anomalies counted', (v) => fmt(v, 0)],
  ['totalPatternsLearned', 'Patterns learned', (v) => fmt(v, 0)],
  ['totalBehavioralSignatures', 'Process signatures', (v) => fmt(v, 0)],
  ['feedbackCount', 'Your verdicts', (v) => fmt(v, 0)],
  ['falsePositiveRate', 'False alarms among your verdicts', (v) => percentText(v)],
  ['detectionAccuracy', 'Confirmed findings among your verdicts', (v) => percentText(v)],
  ['processingTimeMs', 'Processing time per sample', (v) => `${fmt(v, 2)} ms`],
  ['memoryUsageMB', 'Memory held by the models', (v) => `${fmt(v, 2)} MiB`],
  ['neuralNetworkError', 'Neural network training error (mean squared)', (v) => fmt(v, 4)],
  ['nnTrainingCycles', 'Neural network training steps', (v) => fmt(v, 0)],
  ['lstmReconstructionError', 'Sequence model reconstruction error (mean squared)', (v) => fmt(v, 4)],
  ['lstmProcessedSamples', 'Sequence model samples scored', (v) => fmt(v, 0)],
  ['lstmBatchesProcessed', 'Sequence model training batches', (v) => fmt(v, 0)],
  ['lstmLearningRate', 'Sequence model learning rate', (v) => fmt(v, 4)],
  ['isTraining', 'Sequence model training now', (v) => yesNo(v)],
  ['lastTrainingSample', 'Sequence model last trained at sample', (v) => fmt(v, 0)],
  ['samplesUntilNextTraining', 'Samples until its next training', (v) => fmt(v, 0)],
  ['trainingBatchSize', 'Training batch size', (v) => `${fmt(v, 0)} sequences`],
];

function detailsView(stats, recommendations) {
  const pipeline = stats && stats.v2Pipeline;
  const stages = pipeline && Array.isArray(pipeline.stages) ? pipeline.stages : [];
  const list = recommendations && Array.isArray(recommendations.recommendations) ? recommendations.recommendations : [];
  return h('details', {'data-details': ''}, h('summary', null, 'Engine details (for developers)'),
    !stats ? null : kv([
      ...DETAILS.filter(([k]) => stats[k] !== undefined).map(([k, label, f]) => [label, f(stats[k])]),
      ['Feedback', stats.feedbackStatus],
    ]),
    stages.length === 0 ? null : h('div', null,
      h('p', {class: 'note'}, `Alert pipeline, last hour: ${fmt(pipeline.totalProcessed, 0)} candidates, ${fmt(pipeline.alertsGenerated, 0)} alerts. A stage that rejects most candidates is filtering ordinary samples, as it should.`),
      table([
        {label: 'Stage', get: (s) => s.name},
        {label: 'Candidates', num: true, get: (s) => fmt(s.processed, 0)},
        {label: 'Passed', num: true, get: (s) => fmt(s.passed, 0)},
        {label: 'Rejected', num: true, get: (s) => fmt(s.rejected, 0)},
        {label: 'Outcome', get: (s) => s.status},
      ], stages)),
    list.length ? h('div', null, h('p', {class: 'note'}, 'Recommendations from your verdicts:'), h('ul', null, list.map((r) => h('li', null, r.text)))) : null);
}

// ---- the page ----------------------------------------------------------------------------

const ROUTES = {
  status: '/api/che/status',
  progress: '/api/che/learning-progress',
  predictions: '/api/health-predictions',
  records: '/api/che/decision-records',
  degradation: '/api/degradation',
  bottleneck: '/api/bottleneck',
  statistics: '/api/che/statistics',
  recommendations: '/api/recommendations',
};

export default {
  id: 'learning',
  title: 'Learning',
  mount(el) {
    const slots = {
      learned: h('div', {'data-section': 'learned'}),
      predictions: h('div', {'data-section': 'predictions'}),
      findings: h('div', {'data-section': 'findings'}),
      watching: h('div', {'data-section': 'watching'}),
      strain: h('div', {'data-section': 'strain'}),
      details: h('div', {'data-section': 'details'}),
    };
    let timer = null;
    let alive = true;
    el.append(
      pageHead('Learning engine', 'What the learning engine has learned about this machine, what it predicts and what it found.'),
      h('div', {class: 'grid wide'},
        card('What the engine has learned', slots.learned),
        card('Health predictions', slots.predictions),
        card('Recent findings', slots.findings),
        card('What it watches', slots.watching),
        card('Strain', slots.strain)),
      h('section', {class: 'card'}, slots.details));
    for (const s of Object.values(slots)) fill(s, waiting());
    // Keeps the details open across refreshes when the user opened them.
    let detailsOpen = false;

    async function load() {
      const keys = Object.keys(ROUTES);
      const answers = await Promise.all(keys.map((k) => getJson(ROUTES[k])));
      if (!alive) return;
      const r = Object.fromEntries(keys.map((k, i) => [k, answers[i]]));
      const show = (slot, needed, build) => {
        const bad = needed.map((k) => r[k]).find((x) => !x.ok);
        fill(slot, bad ? fallback(bad.error) : build());
      };
      show(slots.learned, ['status', 'progress'], () => learnedView(r.status.data, r.progress.data, r.predictions.ok ? r.predictions.data : null));
      show(slots.predictions, ['predictions'], () => predictionsView(r.predictions.data, r.records.ok ? r.records.data : null));
      show(slots.findings, ['records'], () => findingsView(r.records.data));
      show(slots.watching, ['status'], () => watchingView(r.status.data));
      show(slots.strain, ['degradation'], () => strainView(r.degradation.data, r.bottleneck.ok ? r.bottleneck.data : null));
      const open = slots.details.querySelector('details');
      if (open) detailsOpen = open.open;
      fill(slots.details, detailsView(r.statistics.ok ? r.statistics.data : null, r.recommendations.ok ? r.recommendations.data : null));
      slots.details.querySelector('details').open = detailsOpen;
      if (alive) timer = setTimeout(load, REFRESH_MS);
    }
    load();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  },
};
