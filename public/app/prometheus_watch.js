// The data of a "Prometheus" panel: its queries, with the dashboard's
// variables put in, run by the server for the dashboard's range at a step
// that suits the panel's width, and again at every auto-refresh.
// `onTable` gets {ok, table|error} as for the other sources.

import * as api from './api.js';
import {parseFetched} from './data.js';
import {framesToTable, panelQueries, queryRange, stepFor} from './prometheus.js';

// A CSV or JSON document that a stored data source of the URL kind names,
// fetched by the server with the dashboard's range (from and to, in Unix
// seconds, added to its address).
export function watchStoredUrl(panel, onTable, ctx) {
  const data = panel.data ?? {};
  if (!data.datasource) {
    onTable({ok: false, error: 'Choose a data source in the panel’s settings.'});
    return () => {};
  }
  let stopped = false;
  let controller = null;
  const load = async () => {
    controller?.abort();
    controller = new AbortController();
    const {from, to} = queryRange(ctx?.currentRange?.() ?? ctx?.range, Date.now());
    let reply;
    try {
      reply = await api.queryDataSource(data.datasource, {queries: [{refId: 'A', expr: ''}], from, to, step: 0},
                                        controller.signal);
    } catch {
      return;
    }
    if (stopped || reply.signedOut) return;
    const frame = reply.body?.frames?.[0];
    if (!reply.ok || !frame) {
      onTable({ok: false, error: reply.status === 404 ? 'The panel’s data source no longer exists.'
                                 : reply.body?.message ?? `The data could not be loaded (HTTP ${reply.status}).`});
      return;
    }
    if (frame.error) {
      onTable({ok: false, error: frame.error});
      return;
    }
    onTable(parseFetched(frame.text ?? '', frame.contentType ?? '', {timeColumn: data.timeColumn}));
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
  if (!data.datasource) {
    onTable({ok: false, error: 'Choose a data source in the panel’s settings.'});
    return () => {};
  }
  const interpolate = ctx?.interpolate ?? ((t) => t);
  const queries = panelQueries(data, interpolate);
  if (queries.length === 0) {
    onTable({ok: false, error: 'There is no data yet.'});
    return () => {};
  }
  let stopped = false;
  let controller = null;
  const load = async () => {
    controller?.abort();
    controller = new AbortController();
    const {from, to} = queryRange(ctx?.currentRange?.() ?? ctx?.range, Date.now());
    const step = stepFor(from, to, body?.clientWidth, data.minStep);
    let reply;
    try {
      reply = await api.queryDataSource(data.datasource, {
        queries: queries.map(({refId, expr, instant}) => ({refId, expr, instant})), from, to, step,
      }, controller.signal);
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
    onTable(framesToTable(reply.body.frames, queries));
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
