// The home page: the signed-in account's dashboards, a search box that
// narrows them by title as the user types, and the "New dashboard" button.
// The search text is kept in the address (?q=) so a reload or the back
// button returns to the same list.

import * as api from '../api.js';
import {saveAsNew} from '../copies.js';
import {readImported} from '../dashboard_model.js';
import {debounce, field, h} from '../dom.js';
import {renderSignedInShell} from './shell.js';

const kSearchPauseMs = 250;
const kExampleUrl = '/app/examples/plexora_server.json';

// Panels and variables of an imported dashboard that name no data source
// (the example, a file from another server) get the account's first
// Prometheus data source, so they draw at once.
async function bindDataSources(dashboard) {
  const uses = (dashboard.widgets ?? []).some((w) => w?.data?.source === 'prometheus' && !w.data.datasource) ||
      (dashboard.variables ?? []).some((v) => v?.kind === 'query' && !v.datasource);
  if (!uses) return dashboard;
  const reply = await api.listDataSources();
  const first = reply.ok && Array.isArray(reply.body) ? reply.body.find((s) => s.kind === 'prometheus') : null;
  if (!first) return dashboard;
  for (const w of dashboard.widgets ?? []) {
    if (w?.data?.source === 'prometheus' && !w.data.datasource) w.data.datasource = first.id;
  }
  for (const v of dashboard.variables ?? []) if (v?.kind === 'query' && !v.datasource) v.datasource = first.id;
  return dashboard;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function hitItem(hit) {
  const title = typeof hit.title === 'string' && hit.title !== '' ? hit.title : '(untitled)';
  const slug = typeof hit.id === 'string' ? hit.id : '';
  if (slug === '') {
    // Saved under a title without letters or digits (by another client):
    // it has no address, so there is nothing to open.
    return h('li', {class: 'dash-item disabled'}, h('span', {class: 'dash-title'}, title),
             h('span', {class: 'dash-slug'}, 'no address'));
  }
  const href = `/dashboard/${encodeURIComponent(slug)}`;
  return h('li', {class: 'dash-item'},
           h('a', {href, 'data-route': '', class: 'dash-link', title},
             h('span', {class: 'dash-title'}, title),
             // As people read it, not percent-encoded.
             h('span', {class: 'dash-slug'}, `/dashboard/${slug}`)));
}

export function renderDashboardList(root, {params, navigate}) {
  const main = renderSignedInShell(root);
  document.title = 'Dashboards · Plexora';

  const search = h('input', {type: 'search', name: 'q', autocomplete: 'off',
                             placeholder: 'Search by title', value: params.get('q') ?? ''});
  const newButton = h('button', {type: 'button', class: 'button primary', id: 'new-dashboard'},
                      'New dashboard');
  const status = h('p', {class: 'list-status', role: 'status', 'aria-live': 'polite'});
  const list = h('ul', {class: 'dash-list', 'aria-label': 'Dashboards'});

  newButton.addEventListener('click', () => navigate('/dashboard/'));

  // "Import JSON": a file exported from a dashboard becomes a new one.
  const fileInput = h('input', {type: 'file', accept: 'application/json,.json', class: 'visually-hidden',
                                id: 'import-file'});
  const importLabel = h('label', {for: 'import-file', class: 'button'}, 'Import JSON');
  const notice = h('p', {class: 'message', role: 'status', hidden: true});
  const showNotice = (text, kind) => {
    notice.textContent = text;
    notice.className = `message ${kind}`;
    notice.hidden = false;
  };
  if (params.get('deleted')) showNotice(`Deleted “${params.get('deleted')}”.`, 'success');
  fileInput.addEventListener('change', async () => {
    const file = fileInput.files?.[0];
    fileInput.value = '';
    if (!file) return;
    const read = readImported(await file.text());
    if (!read.ok) {
      showNotice(read.error, 'error');
      return;
    }
    showNotice('Importing…', '');
    const saved = await saveAsNew(await bindDataSources(read.dashboard));
    if (!saved.ok) {
      showNotice(saved.error, 'error');
      return;
    }
    navigate(`/dashboard/${encodeURIComponent(saved.slug)}`);
  });

  // "Import example": the server's own dashboard, offered on the empty list.
  const exampleButton = h('button', {type: 'button', class: 'button', hidden: true, id: 'import-example'},
                          'Import example');
  exampleButton.addEventListener('click', async () => {
    exampleButton.disabled = true;
    showNotice('Importing the example…', '');
    let text = null;
    try {
      const res = await fetch(kExampleUrl, {cache: 'no-store'});
      if (res.ok) text = await res.text();
    } catch {
      text = null;
    }
    const read = text === null ? {ok: false, error: 'The example could not be loaded.'} : readImported(text);
    const saved = read.ok ? await saveAsNew(await bindDataSources(read.dashboard)) : read;
    exampleButton.disabled = false;
    if (!saved.ok) {
      showNotice(saved.error, 'error');
      return;
    }
    navigate(`/dashboard/${encodeURIComponent(saved.slug)}`);
  });

  main.append(
      h('div', {class: 'page-head'}, h('h1', {tabindex: '-1'}, 'Dashboards'),
        h('div', {class: 'head-actions'},
          h('a', {href: '/datasources/', 'data-route': '', class: 'button'}, 'Data sources'),
          fileInput, importLabel, newButton)),
      notice,
      h('form', {class: 'search', role: 'search', onsubmit: (e) => e.preventDefault()},
        field('Search dashboards', search)),
      status, exampleButton, list);

  let inFlight = null;
  const run = async () => {
    const query = search.value;
    const url = new URL(window.location.href);
    if (query) url.searchParams.set('q', query);
    else url.searchParams.delete('q');
    window.history.replaceState(window.history.state, '', url);

    inFlight?.abort();
    const mine = new AbortController();
    inFlight = mine;
    main.setAttribute('aria-busy', 'true');
    let reply;
    try {
      reply = await api.searchDashboards(query, mine.signal);
    } catch {
      return;  // a newer search replaced this one
    }
    if (inFlight !== mine) return;
    main.removeAttribute('aria-busy');
    if (reply.signedOut) return;
    if (!reply.ok || !Array.isArray(reply.body)) {
      list.replaceChildren();
      status.textContent = reply.status === 0
          ? 'The server cannot be reached. The list could not be loaded.'
          : 'The search failed. Please try again.';
      status.className = 'list-status error';
      return;
    }
    // The server answers in no particular order; by title is easiest to scan.
    const hits = [...reply.body].sort((a, b) => String(a.title).localeCompare(String(b.title)) ||
                                                String(a.id).localeCompare(String(b.id)));
    list.replaceChildren(...hits.map(hitItem));
    status.className = 'list-status';
    if (hits.length > 0) {
      status.textContent = plural(hits.length, 'dashboard', 'dashboards');
    } else if (query) {
      status.textContent = `No dashboard title matches “${query}”.`;
    } else {
      status.textContent = 'No dashboards yet. Make one with “New dashboard”, or import the example ' +
                           'of the server’s own metrics.';
    }
    exampleButton.hidden = hits.length > 0 || query !== '';
  };
  const runSoon = debounce(run, kSearchPauseMs);
  search.addEventListener('input', runSoon);
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      runSoon.cancel();
      run();
    }
  });

  status.textContent = 'Loading…';
  run();
  return {
    dispose() {
      runSoon.cancel();
      inFlight?.abort();
    },
  };
}
