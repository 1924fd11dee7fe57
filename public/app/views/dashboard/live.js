// Live view: the page listens to the server's events for its dashboard
// (/api/live, server-sent events), so a save made elsewhere (another tab,
// another person on the account, another web server) shows within a
// second. The view reloads in place; the editor offers the new version and
// keeps the user's changes until they choose. "reload" (the server's feed
// was broken for a moment) is treated as a possible save.

import * as api from '../../api.js';
import {normalizeDashboard} from '../../dashboard_model.js';
import {h} from '../../dom.js';
import {markSaved} from './state.js';

// The dashboard's JSON with every object's keys in order: the server may
// keep keys in another order than the page wrote them.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// Shows `stored` (a dashboard object as loaded) as the page's dashboard.
export function showStored(page, stored, slug) {
  page.model = normalizeDashboard(stored);
  markSaved(page);
  page.view.dirty = false;
  page.main.classList.remove('has-changes');
  if (slug && slug !== page.storedSlug) {
    page.storedSlug = slug;
    page.replacePath(`/dashboard/${encodeURIComponent(slug)}${window.location.search}`);
  }
  page.showTitle();
  page.toolbar.titleInput.value = page.model.title;
  page.toolbar.showAddress();
  page.renderPanels();
}

export function installLive(page) {
  if (typeof EventSource === 'undefined') return;
  // A live region, not a status: the save line stays the page's one status.
  const offer = h('div', {class: 'message live-offer', 'aria-live': 'polite', hidden: true});
  page.grid.before(offer);
  let source = null;
  let pending = null;  // {body, slug} saved elsewhere while editing

  const check = async (slug) => {
    const reply = await api.loadDashboard(slug || page.storedSlug);
    if (reply.signedOut || page.view.disposed || !reply.ok || !reply.body) return;
    const stored = normalizeDashboard(reply.body);
    if (stored.id !== page.model.id && !page.viewingVersion?.()) return;
    // This page's own save (its reply may come after the event, and the
    // model takes the new version only with the reply), or nothing new.
    const seen = canonical(stored);
    if (seen === canonical(JSON.parse(page.savedSnapshot)) || seen === canonical(page.model) ||
        (page.savingSnapshot && seen === canonical(normalizeDashboard(JSON.parse(page.savingSnapshot))))) {
      // What an earlier offer announced has been saved over from here.
      offer.hidden = true;
      pending = null;
      return;
    }
    if (Number.isInteger(stored.version) && stored.version <= page.baseVersion && page.editing) return;
    if (page.editing || page.view.dirty || page.viewingVersion?.()) {
      pending = {body: reply.body, slug: slug || page.storedSlug};
      const load = h('button', {type: 'button', class: 'button primary'}, 'Load it');
      const keep = h('button', {type: 'button', class: 'button'}, 'Keep mine');
      load.addEventListener('click', () => {
        offer.hidden = true;
        if (pending) showStored(page, pending.body, pending.slug);
        pending = null;
        if (page.editing) page.enterEdit();
        page.setStatus('Loaded the version saved elsewhere.');
      });
      keep.addEventListener('click', () => {
        offer.hidden = true;
        pending = null;
      });
      offer.replaceChildren(h('p', {}, 'This dashboard was saved elsewhere.'),
                            h('div', {class: 'toolbar-actions'}, load, keep));
      offer.hidden = false;
      return;
    }
    // An offer made while editing is older than what the view now shows:
    // its "Load it" would bring back a replaced version.
    offer.hidden = true;
    pending = null;
    showStored(page, reply.body, slug);
    page.setStatus('Updated: this dashboard was saved elsewhere.');
  };

  const open = () => {
    if (source || page.isNew || page.view.disposed) return;
    source = new EventSource(`/api/live?${new URLSearchParams({id: page.model.id})}`);
    source.addEventListener('saved', (event) => {
      let data = {};
      try {
        data = JSON.parse(event.data);
      } catch {
        // an event without data: load by the address we have
      }
      // A moment later, so that this page's own save has had its reply.
      setTimeout(() => check(data.slug), 150);
    });
    source.addEventListener('reload', () => check(null));
    source.addEventListener('deleted', () => {
      page.setStatus('This dashboard was deleted elsewhere.', 'error');
    });
    source.addEventListener('ended', () => {
      source.close();
      window.location.assign('/login/');
    });
  };
  page.openLive = open;
  open();
  page.view.cleanups.push(() => {
    source?.close();
    source = null;
  });
}
