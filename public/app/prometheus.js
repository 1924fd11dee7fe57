// Panels whose data is "Prometheus": the queries run by the server on a
// stored data source (POST /api/datasources/:id/query), and the pure rules
// around them: the step from the panel's width and the range, the legend
// format, and the frames of the answer as the table every panel draws.
//
// A panel's data, as stored:
//   {"source": "prometheus", "datasource": "<id>", "minStep": 15,
//    "queries": [{"refId": "A", "expr": "rate(x[5m])", "legend": "{{instance}}",
//                 "instant": false}]}

// Points a chart is worth drawing per pixel of its width, at most.
const kPixelsPerPoint = 1;
// Without a range (the picker's "All"), the last hour.
const kDefaultSpanMs = 3_600_000;
export const kDefaultMinStep = 1;

// The steps Prometheus users read well, in seconds.
const kNiceSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
                    43200, 86400];

// The range to ask for, in Unix seconds: open ends are "now" and an hour
// before the end.
export function queryRange(range, now) {
  const to = range?.to ?? now;
  const from = range?.from ?? to - kDefaultSpanMs;
  return {from: Math.floor(from / 1000), to: Math.ceil(to / 1000)};
}

// About one point per pixel of the panel's width, on a step people read
// ("15s", "1m"), never below `minStep` seconds.
export function stepFor(fromSeconds, toSeconds, widthPx, minStep = kDefaultMinStep) {
  const points = Math.max(10, Math.floor((widthPx || 600) / kPixelsPerPoint));
  const raw = Math.max((toSeconds - fromSeconds) / points, Number(minStep) > 0 ? Number(minStep) : kDefaultMinStep);
  return kNiceSteps.find((s) => s >= raw) ?? Math.ceil(raw / 86400) * 86400;
}

// "{{instance}} {{job}}" with the series' labels; without a format, the
// series as Prometheus writes it: name{label="value", ...}.
export function formatLegend(format, labels) {
  const l = labels ?? {};
  if (typeof format === 'string' && format.trim() !== '') {
    return format.replace(/\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\}/g, (_, name) => l[name] ?? '');
  }
  const name = l.__name__ ?? '';
  const rest = Object.keys(l).filter((k) => k !== '__name__').sort().map((k) => `${k}="${l[k]}"`);
  if (rest.length === 0) return name || '{}';
  return `${name}{${rest.join(', ')}}`;
}

// The frames of one answer as a table {columns: [{name, kind}], rows}.
// Range queries give a time column (ms) and one number column per series,
// on the union of their times; instant queries give one row per series: a
// text column "Series" and a number column "Value". A frame's error is the
// error of the whole table, Prometheus's own words first.
export function framesToTable(frames, queries) {
  const errors = [];
  const ranged = [];
  const instant = [];
  (frames ?? []).forEach((frame, i) => {
    const q = queries[i] ?? {};
    if (frame.error) {
      errors.push(queries.length > 1 ? `${q.refId ?? i + 1}: ${frame.error}` : frame.error);
      return;
    }
    for (const s of frame.series ?? []) {
      const entry = {name: formatLegend(q.legend, s.labels), times: s.times ?? [], values: s.values ?? []};
      (q.instant ? instant : ranged).push(entry);
    }
  });
  if (errors.length > 0) return {ok: false, error: errors.join(' ')};
  // Series of the same name (a legend that leaves out a telling label) are
  // told apart by a number.
  const named = (list) => {
    const seen = new Map();
    for (const s of list) {
      const n = (seen.get(s.name) ?? 0) + 1;
      seen.set(s.name, n);
      if (n > 1) s.name = `${s.name} (${n})`;
    }
    return list;
  };
  if (ranged.length > 0) {
    named(ranged);
    const times = [...new Set(ranged.flatMap((s) => s.times))].sort((a, b) => a - b);
    const index = new Map(times.map((t, i) => [t, i]));
    const rows = times.map((t) => [t * 1000, ...ranged.map(() => null)]);
    ranged.forEach((s, c) => {
      s.times.forEach((t, k) => {
        rows[index.get(t)][c + 1] = s.values[k] ?? null;
      });
    });
    return {ok: true, table: {columns: [{name: 'Time', kind: 'time'},
                                        ...ranged.map((s) => ({name: s.name, kind: 'number'}))], rows}};
  }
  if (instant.length > 0) {
    named(instant);
    return {ok: true, table: {columns: [{name: 'Series', kind: 'text'}, {name: 'Value', kind: 'number'}],
                              rows: instant.map((s) => [s.name, s.values[s.values.length - 1] ?? null])}};
  }
  return {ok: false, error: 'There is no data yet.'};
}

// The queries of a panel that have an expression, interpolated.
export function panelQueries(data, interpolate = (t) => t) {
  const list = Array.isArray(data?.queries) ? data.queries : [];
  return list
      .filter((q) => q && typeof q.expr === 'string' && q.expr.trim() !== '')
      .map((q, i) => ({refId: typeof q.refId === 'string' && q.refId ? q.refId : String.fromCharCode(65 + i),
                       expr: interpolate(q.expr, {regex: true}),
                       legend: typeof q.legend === 'string' ? q.legend : '',
                       instant: q.instant === true}));
}
