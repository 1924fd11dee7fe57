// The data of panels that the server fetches from a stored data source:
// "prometheus" (its queries, with the dashboard's variables put in, for
// the dashboard's range at a step that suits the panel's width) and
// "stored" (a CSV or JSON document of a URL data source, with the range).
// Each loads again at every auto-refresh; `onTable` gets {ok, table|error}
// as for the other sources.

import * as api from './api.js';
import {parseFetched} from './data.js';
import {framesToTable, panelQueries, queryRange, stepFor} from './prometheus.js';

// Runs one query call for the panel now and at every refresh; `toTable`
// reads its reply. Answers the function that stops it.
function watchQuery(panel, onTable, ctx, makeBody, toTable) {
  const id = panel.data?.datasource;
  if (!id) {
    onTable({ok: false, error: 'Choose a data source in the panel’s settings.'});
    return () => {};
  }
  let stopped = false;
  let controller = null;
  const load = async () => {
    controller?.abort();
    controller = new AbortController();
    const range = queryRange(ctx?.currentRange?.() ?? ctx?.range, Date.now());
    let reply;
    try {
      // A shared page runs its panels through the link (ctx.runQueries).
      const run = ctx?.runQueries ?? ((source, body, signal) => api.queryDataSource(source, body, signal));
      reply = await run(id, makeBody(range), controller.signal, panel);
    } catch {
      return;  // replaced by a newer load
    }
    if (stopped || reply.signedOut) return;
    if (!reply.ok || !Array.isArray(reply.body?.frames)) {
      const why = reply.status === 404 ? 'The panel’s data source no longer exists.'
          : reply.status === 0 ? 'The server cannot be reached.'
          : reply.body?.message ?? `The query failed (HTTP ${reply.status}).`;
      onTable({ok: false, error: why});
      return;
    }
    onTable(toTable(reply.body.frames));
  };
  load();
  const every = Number(ctx?.refreshSeconds);
  const timer = Number.isFinite(every) && every > 0 ? setInterval(load, every * 1000) : null;
  return () => {
    stopped = true;
    controller?.abort();
    if (timer) clearInterval(timer);
  };
}

export function watchPrometheus(panel, onTable, ctx, body) {
  const data = panel.data ?? {};
  const queries = panelQueries(data, ctx?.interpolate ?? ((t) => t));
  if (data.datasource && queries.length === 0) {
    onTable({ok: false, error: 'There is no data yet.'});
    return () => {};
  }
  return watchQuery(panel, onTable, ctx, ({from, to}) => ({
    queries: queries.map(({refId, expr, instant}) => ({refId, expr, instant})),
    from, to, step: stepFor(from, to, body?.clientWidth, data.minStep),
  }), (frames) => framesToTable(frames, queries));
}

export function watchStoredUrl(panel, onTable, ctx) {
  return watchQuery(panel, onTable, ctx, ({from, to}) => ({queries: [{refId: 'A', expr: ''}], from, to, step: 0}),
                    ([frame]) => (frame?.error ? {ok: false, error: frame.error}
                        : parseFetched(frame?.text ?? '', frame?.contentType ?? '', {timeColumn: panel.data?.timeColumn})));
}
