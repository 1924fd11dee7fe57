// The dashboard page, at /dashboard/<address> for a stored dashboard and at
// /dashboard/ for a new one. It shows the dashboard as a grid of panels,
// read-only, under a time range picker; "Edit" turns the same page into the
// editor.
//
// This file loads the dashboard and puts the page together; each part lives
// in a module of its own and reaches the others through the shared `page`
// object (state.js).

import * as api from '../../api.js';
import {newDashboard} from '../../dashboard_model.js';
import {h, uniqueId} from '../../dom.js';
import {renderSignedInShell} from '../shell.js';
import {installActions} from './actions.js';
import {createAddPanel} from './add_panel.js';
import {offerDraft} from './drafts.js';
import {installHistory} from './history.js';
import {installLive} from './live.js';
import {drawBody, removePanel, renderPanels, showMode} from './panel_frames.js';
import {installKiosk} from './kiosk.js';
import {createRefreshPicker} from './refresh.js';
import {installSaveFlow} from './save_flow.js';
import {openSettings} from './settings_dialog.js';
import {installShare} from './share_dialog.js';
import {createPageState} from './state.js';
import {createStatus} from './status.js';
import {createRangePicker, currentRange} from './time_range.js';
import {createToolbars} from './toolbar.js';
import {createVariablesBar} from './variables_bar.js';

function backLink() {
  return h('a', {class: 'back-link', href: '/', 'data-route': ''}, '← All dashboards');
}

// A load by an address no dashboard has now: the dashboard that had it
// before a rename, and the address it has now, or null.
async function loadRenamed(slug) {
  const moved = await api.findRenamed(slug);
  if (!moved.ok || typeof moved.body?.slug !== 'string' || moved.body.slug === slug) return null;
  const reply = await api.loadDashboard(moved.body.slug);
  return reply.ok ? {reply, slug: moved.body.slug} : null;
}

function notFound(main, heading, slug) {
  document.title = 'Not found · Plexora';
  heading.textContent = 'Dashboard not found';
  const words = slug.split(/[-_]+/).filter(Boolean);
  const phrase = words.join(' ');
  const searchLink = (q) => h('a', {href: `/?${new URLSearchParams({q})}`, 'data-route': ''}, `“${q}”`);
  main.append(h('p', {class: 'message error', role: 'alert'},
                'There is no dashboard at this address in your account. It may have been renamed or deleted.'),
              phrase ? h('p', {class: 'not-found-search'}, 'Search your dashboards for ', searchLink(phrase),
                         words.length > 1 ? [' or for one of its words: ',
                           words.map((w, i) => [i > 0 ? ', ' : '', searchLink(w)])] : null, '.') : null);
}

export function renderDashboardPage(root, {slug, params, replacePath, pushPath, navigate}) {
  const main = renderSignedInShell(root);
  const heading = h('h1', {tabindex: '-1', id: uniqueId('dash-title')}, slug ? 'Loading…' : 'New dashboard');
  main.append(h('div', {class: 'page-head'}, h('div', {}, backLink(), heading)));
  document.title = 'Dashboard · Plexora';

  const view = {dirty: false, disposed: false, cleanups: []};
  view.dispose = () => {
    view.disposed = true;
    for (const c of view.cleanups) c();
  };
  view.canLeave = () => !view.dirty || api.wasSignedOut() ||
      window.confirm('This dashboard has unsaved changes. Leave without saving?');

  const options = {main, heading, view, params, replacePath, pushPath: pushPath ?? replacePath, navigate};
  if (!slug) {
    buildPage(createPageState(newDashboard(), {...options, storedSlug: null}));
    return view;
  }
  api.loadDashboard(slug).then(async (first) => {
    let reply = first;
    let stored = slug;
    if (reply.status === 404) {
      const renamed = await loadRenamed(slug);
      if (renamed) ({reply, slug: stored} = renamed);
    }
    if (view.disposed || reply.signedOut) return;
    if (!reply.ok || !reply.body || typeof reply.body !== 'object' || Array.isArray(reply.body)) {
      if (reply.status === 404) {
        notFound(main, heading, slug);
      } else {
        heading.textContent = 'Dashboard unavailable';
        main.append(h('p', {class: 'message error', role: 'alert'},
                      reply.status === 0 ? 'The server cannot be reached. Please try again.'
                                         : 'The dashboard could not be loaded. Please try again.'));
      }
      return;
    }
    // Followed from an address it had before: show the one it has now.
    if (stored !== slug) replacePath(`/dashboard/${encodeURIComponent(stored)}${window.location.search}`);
    buildPage(createPageState(reply.body, {...options, storedSlug: stored}));
  });
  return view;
}

function buildPage(page) {
  const {main, heading, view} = page;

  const status = createStatus();
  page.setStatus = status.set;
  page.statusIsError = status.isError;
  page.offerUndo = status.offerUndo;
  page.undoButton = status.undoButton;

  page.showTitle = () => {
    const t = page.model.title.trim() || 'New dashboard';
    heading.textContent = t;
    document.title = `${t} · Plexora`;
  };

  const rangeProblem = h('p', {class: 'field-error', role: 'alert', hidden: true});
  const rangePicker = createRangePicker(page);
  rangePicker.element.append(createRefreshPicker(page, page.params).element);
  page.currentRange = () => currentRange(page, rangeProblem);
  page.toolbar = createToolbars(page, {rangePicker: rangePicker.element});
  const variablesBar = createVariablesBar(page);

  const draftBanner = h('div', {class: 'message draft', hidden: true});
  page.keyHelp = h('p', {class: 'visually-hidden', id: uniqueId('grid-help')},
                   'Arrow keys move the panel, Shift with arrow keys changes its size.');
  page.grid = h('div', {class: 'grid', role: 'list', 'aria-label': 'Panels'});
  page.emptyNote = h('p', {class: 'empty'});
  main.append(page.toolbar.viewBar, page.toolbar.editBar, draftBanner, rangeProblem, status.bar, page.keyHelp,
              variablesBar.element, page.emptyNote, page.grid);

  page.renderPanels = () => renderPanels(page);
  page.showMode = () => showMode(page);
  page.removePanel = (panel) => removePanel(page, panel);
  page.redrawPanels = () => {
    for (const entry of page.frames.values()) drawBody(page, entry);
  };
  page.openSettings = (panel, options) => openSettings(page, panel, options);
  page.showVariables = variablesBar.show;
  createAddPanel(page);
  installSaveFlow(page);
  installActions(page);
  installKiosk(page, page.params);
  installHistory(page);
  installShare(page);
  installLive(page);
  view.cleanups.push(() => {
    for (const entry of page.frames.values()) entry.drawing?.dispose();
  });

  page.showTitle();
  page.toolbar.showAddress();
  rangePicker.show();
  variablesBar.show();
  page.renderPanels();
  page.refreshDirty();
  offerDraft(page, draftBanner);
  if (page.isNew) {
    page.setStatus('Not saved yet');
    page.toolbar.titleInput.focus();
  }
}
