// Copies of dashboards: a duplicate, or a dashboard read from an imported
// file. Each becomes a new stored dashboard with a key of its own.

import * as api from './api.js';
import {makeId, slugOf} from './dashboard_model.js';

// Stores a copy of a dashboard under a new key and a title whose address is
// free ("Sales", else "Sales 2", "Sales 3", ...). Answers {ok, slug, title}
// or {ok: false, error}.
export async function saveAsNew(dashboard) {
  const all = await api.searchDashboards('');
  if (all.signedOut) return {ok: false, error: 'Your session has ended.'};
  if (!all.ok || !Array.isArray(all.body)) return {ok: false, error: 'The server cannot be reached. Please try again.'};
  const taken = new Set(all.body.map((hit) => hit.id));
  const base = dashboard.title.trim();
  let title = base;
  for (let n = 2; taken.has(slugOf(title)); n++) title = `${base} ${n}`;
  const copy = {...dashboard, id: makeId(), title, version: 0};
  const reply = await api.saveDashboard(copy);
  if (!reply.ok || typeof reply.body?.slug !== 'string') {
    return {ok: false, error: 'Saving the copy failed on the server. Please try again.'};
  }
  return {ok: true, slug: reply.body.slug, title};
}
