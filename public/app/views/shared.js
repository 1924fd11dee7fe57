// A shared dashboard, at /s/<token>: what a share link shows to anyone who
// has it, without an account. Read-only: the time range can be changed (it
// stays in the address), nothing is saved. "?kiosk" drops everything but
// the dashboard, for a wall screen. The page follows saves of the
// dashboard live and clears itself when the link is revoked or expires.

import * as api from '../api.js';
import {h, uniqueId} from '../dom.js';
import {renderPanels, drawBody} from './dashboard/panel_frames.js';
import {createPageState} from './dashboard/state.js';
import {createRangePicker, currentRange} from './dashboard/time_range.js';
import {logo} from './shell.js';

function gone(main, heading) {
  document.title = 'Link not available · Plexora';
  heading.textContent = 'This link does not work';
  main.replaceChildren(heading, h('p', {class: 'message error', role: 'alert'},
                                  'The link was revoked, has expired, or never existed. Ask its owner for a new one.'));
}

export function renderShared(root, {token, params, replacePath}) {
  const kiosk = params.has('kiosk');
  document.documentElement.classList.toggle('kiosk', kiosk);
  const main = h('main', {id: 'main', class: 'page shared', tabindex: '-1'});
  root.replaceChildren(
      kiosk ? null : h('header', {class: 'topbar'},
                       h('span', {class: 'brand'}, logo(), h('span', {}, 'Plexora')),
                       h('span', {class: 'shared-note'}, 'Shared dashboard · read-only')),
      main);
  const heading = h('h1', {tabindex: '-1', id: uniqueId('dash-title')}, 'Loading…');
  main.append(heading);
  document.title = 'Shared dashboard · Plexora';

  const view = {dirty: false, disposed: false, cleanups: []};
  view.dispose = () => {
    view.disposed = true;
    for (const c of view.cleanups) c();
    document.documentElement.classList.remove('kiosk');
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
      // The page's modules expect both toolbars; a share has neither.
      page.toolbar = {viewBar: h('div', {hidden: true}), editBar: h('div', {hidden: true})};
      page.keyHelp = h('p', {class: 'visually-hidden', id: uniqueId('grid-help')});
      page.grid = h('div', {class: 'grid', role: 'list', 'aria-label': 'Panels'});
      page.emptyNote = h('p', {class: 'empty'});
      main.append(h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': 'Dashboard'}, picker.element),
                  rangeProblem, page.emptyNote, page.grid);
      picker.show();
      view.cleanups.push(() => {
        for (const entry of page.frames.values()) entry.drawing?.dispose();
      });
    } else {
      page.model = createPageState(dashboard, {main, heading, storedSlug: '', view, params, replacePath}).model;
    }
    const t = page.model.title.trim() || 'Dashboard';
    heading.textContent = t;
    document.title = `${t} · Plexora`;
    renderPanels(page);
    page.emptyNote.textContent = 'This dashboard has no panels.';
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
