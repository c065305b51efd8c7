// Small time-series charts over the kept stream history, drawn with uPlot.

import {h, fill, tempUnit, tempValue} from './dom.js';
import {CHART_DEFS, WINDOW_SECONDS, series, watch} from './history.js';

const uPlotReady = import('../vendor/uPlot.esm.js').then((m) => m.default).catch(() => null);

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function clock(seconds, withSeconds) {
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}${withSeconds ? `:${two(d.getSeconds())}` : ''}`;
}

function toPlot(spec, d) {
  const ys = spec.temp ? d.ys.map((y) => y.map((v) => (v === null ? null : tempValue(v)))) : d.ys;
  return [d.x.slice(), ...ys.map((y) => y.slice())];
}

// A chart element for CHART_DEFS[id]; `unmount()` of the page must call the returned stop().
export function chart(id, {height = 150} = {}) {
  const spec = CHART_DEFS[id];
  const el = h('div', {class: 'chart', dataset: {chart: id, points: '0'}});
  const unit = spec.temp ? tempUnit() : spec.unit;
  let plot = null;
  let stopped = false;
  let resize = null;

  const update = (d) => {
    el.dataset.points = String(d.x.length);
    el.dataset.since = d.x.length ? String(Math.floor(d.x[0])) : '';
    if (plot) plot.setData(toPlot(spec, d));
  };
  const unwatch = watch(id, update);

  uPlotReady.then((uPlot) => {
    if (stopped) return;
    if (!uPlot) {
      fill(el, h('p', {class: 'na'}, 'Charts are not available: the chart library is missing from this build.'));
      return;
    }
    const colors = ['--series-1', '--series-2', '--series-3', '--series-4'].map(cssVar);
    const axis = {stroke: cssVar('--muted'), grid: {stroke: cssVar('--grid'), width: 1}, ticks: {stroke: cssVar('--grid'), width: 1}};
    const width = Math.max(200, el.clientWidth || 300);
    const opts = {
      width,
      height,
      cursor: {drag: {x: false, y: false}},
      legend: {show: true, live: false},
      scales: {
        x: {time: true, range: (u, min, max) => {
          const hi = Number.isFinite(max) ? max : Date.now() / 1000;
          return [Math.min(Number.isFinite(min) ? min : hi, hi - WINDOW_SECONDS), hi];
        }},
        y: {range: (u, min, max) => [0, spec.max !== undefined ? spec.max : Math.max(1, (Number.isFinite(max) ? max : 0) * 1.15)]},
      },
      axes: [
        {...axis, space: 70, size: 28, values: (u, vals, axis, space, incr) => vals.map((v) => clock(v, incr < 60))},
        {...axis, size: 44, values: (u, vals) => vals.map((v) => `${+v.toFixed(1)}`)},
      ],
      series: [{}, ...spec.series.map((s, i) => ({
        label: `${s.label} (${unit})`,
        stroke: colors[i % colors.length],
        width: 2,
        fill: spec.series.length === 1 ? `${colors[i % colors.length]}22` : undefined,
        spanGaps: false,
        points: {show: false},
      }))],
    };
    const d = series(id);
    plot = new uPlot(opts, toPlot(spec, d), el);
    el.dataset.points = String(d.x.length);
    resize = new ResizeObserver(() => {
      const w = el.clientWidth;
      if (plot && w > 0 && Math.abs(w - plot.width) > 2) plot.setSize({width: w, height});
    });
    resize.observe(el);
  });

  el.dataset.points = String(series(id).x.length);
  const stop = () => {
    stopped = true;
    unwatch();
    if (resize) resize.disconnect();
    if (plot) plot.destroy();
    plot = null;
  };
  return {el, stop};
}
