// A shared dashboard, at /s/<token>: what a share link shows to anyone who
// has it, without an account. Read-only: the time range can be changed (it
// stays in the address), nothing is saved. "?kiosk" drops everything but
// the dashboard, for a wall screen. The page follows saves of the
// dashboard live and clears itself when the link is revoked or expires.
// "?panel=<id>" shows that one panel alone (a panel's picture). Until the
// panels are drawn <html> carries data-render-pending, which the renderer
// waits for.

import * as api from '../api.js';
import {h, uniqueId} from '../dom.js';
import {renderPanels, drawBody} from './dashboard/panel_frames.js';
import {createPageState} from './dashboard/state.js';
import {createRangePicker, currentRange} from './dashboard/time_range.js';
import {createVariablesBar} from './dashboard/variables_bar.js';
import {logo} from './shell.js';

// Clears data-render-pending once every panel has drawn something (or
// after 3 s), two frames later so that the pixels are on screen.
function markDrawn(main) {
  const started = Date.now();
  const check = () => {
    const bodies = [...main.querySelectorAll('.panel-body')];
    if (bodies.some((b) => b.childElementCount === 0) && Date.now() - started < 3000) {
      setTimeout(check, 50);
      return;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => {
      document.documentElement.removeAttribute('data-render-pending');
    }));
  };
  check();
}

function gone(main, heading) {
  document.documentElement.removeAttribute('data-render-pending');
  document.title = 'Link not available · Plexora';
  heading.textContent = 'This link does not work';
  main.replaceChildren(heading, h('p', {class: 'message error', role: 'alert'},
                                  'The link was revoked, has expired, or never existed. Ask its owner for a new one.'));
}

export function renderShared(root, {token, params, replacePath}) {
  const kiosk = params.has('kiosk');
  document.documentElement.classList.toggle('kiosk', kiosk);
  const main = h('main', {id: 'main', class: 'page shared', tabindex: '-1'});
  const top = h('header', {class: 'topbar'}, h('span', {class: 'brand'}, logo(), h('span', {}, 'Plexora')),
                h('span', {class: 'shared-note'}, 'Shared dashboard · read-only'));
  root.replaceChildren(...(kiosk ? [main] : [top, main]));
  const heading = h('h1', {tabindex: '-1', id: uniqueId('dash-title')}, 'Loading…');
  main.append(heading);
  document.title = 'Shared dashboard · Plexora';

  const view = {dirty: false, disposed: false, cleanups: []};
  view.dispose = () => {
    view.disposed = true;
    for (const c of view.cleanups) c();
    document.documentElement.classList.remove('kiosk');
    document.documentElement.removeAttribute('data-render-pending');
  };
  let page = null;
  let source = null;

  const show = (dashboard) => {
    if (!page) {
      page = createPageState(dashboard, {main, heading, storedSlug: '', view, params, replacePath, navigate: () => {}});
      page.editing = false;
      page.shareToken = token;
      const rangeProblem = h('p', {class: 'field-error', role: 'alert', hidden: true});
      const picker = createRangePicker(page);
      page.currentRange = () => currentRange(page, rangeProblem);
      page.redrawPanels = () => {
        for (const entry of page.frames.values()) drawBody(page, entry);
      };
      page.refreshDirty = () => {};
      page.openSettings = () => {};
      // Panels' queries run through the link: the server runs the stored
      // ones with these variable values, never a query text from here.
      page.runQueries = (source, body, signal, panel) => api.querySharedPanel(token, {
        panel: panel.id, vars: page.variableValues ?? {}, from: body.from, to: body.to, step: body.step,
      }, signal);
      page.thumbnailSrc = (panel) => `/api/s/${encodeURIComponent(token)}/render?panel=${encodeURIComponent(panel.id)}`;
      // A query variable's options: the server runs its stored query.
      page.labelValues = (v) => api.sharedVariableValues(token, v.name);
      // The page's modules expect both toolbars; a share shows only the
      // view's controls.
      const viewItems = h('div', {class: 'toolbar-actions'});
      page.toolbar = {viewBar: h('div', {hidden: true}), editBar: h('div', {hidden: true}),
                      addViewItem: (el) => viewItems.append(el), addEditItem: () => {},
                      editButton: null, saveButton: null};
      page.keyHelp = h('p', {class: 'visually-hidden', id: uniqueId('grid-help')});
      page.grid = h('div', {class: 'grid', role: 'list', 'aria-label': 'Panels'});
      page.emptyNote = h('p', {class: 'empty'});
      const variables = createVariablesBar(page);
      main.append(h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': 'Dashboard'}, picker.element, viewItems),
                  rangeProblem, variables.element, page.emptyNote, page.grid);
      picker.show();
      variables.show();
      view.cleanups.push(() => {
        for (const entry of page.frames.values()) entry.drawing?.dispose();
      });
    } else {
      page.model = createPageState(dashboard, {main, heading, storedSlug: '', view, params, replacePath}).model;
    }
    const t = page.model.title.trim() || 'Dashboard';
    heading.textContent = t;
    document.title = `${t} · Plexora`;
    const only = params.get('panel');
    if (only) {
      // The one panel across the whole page.
      const rows = Math.max(2, Math.floor((window.innerHeight - 24) / 92));
      page.model.widgets = page.model.widgets.filter((w) => w.id === only)
          .map((w) => ({...w, layout: {x: 0, y: 0, w: 12, h: rows}}));
      main.classList.add('single-panel');
    }
    renderPanels(page);
    page.emptyNote.textContent = only ? 'This dashboard has no such panel.' : 'This dashboard has no panels.';
    markDrawn(main);
  };

  const load = async () => {
    const reply = await api.loadShared(token);
    if (view.disposed) return;
    if (!reply.ok || !reply.body?.dashboard || typeof reply.body.dashboard !== 'object') {
      source?.close();
      gone(main, heading);
      return;
    }
    show(reply.body.dashboard);
  };

  load().then(() => {
    if (view.disposed || typeof EventSource === 'undefined' || !page) return;
    source = new EventSource(`/api/s/${encodeURIComponent(token)}/live`);
    source.addEventListener('saved', load);
    source.addEventListener('reload', load);
    source.addEventListener('revoked', () => {
      source.close();
      gone(main, heading);
    });
    source.addEventListener('deleted', () => {
      source.close();
      gone(main, heading);
    });
  });
  view.cleanups.push(() => source?.close());
  return view;
}
