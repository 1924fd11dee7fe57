// The app's entry: picks the page for the address (location.pathname) and
// renders it into #app. Inside the signed-in part, links marked data-route
// and the "New dashboard" button change pages without a reload, through the
// History API; login, registration and logout load the page afresh, so the
// server's guard sees every change of session.
//
// A page function renders into the root and may answer {dispose, canLeave}:
// dispose runs before the next page, and canLeave may keep the user on a
// page with unsaved changes.

import {onSignedOut, prefetchDashboard} from './api.js';
import {h} from './dom.js';
import {renderDashboardList} from './views/dashboard_list.js';
import {renderLogin} from './views/login.js';
import {renderRegister} from './views/register.js';
import {renderSignedInShell} from './views/shell.js';

function renderNotFound(root) {
  const main = renderSignedInShell(root);
  document.title = 'Not found · Plexora';
  main.append(h('h1', {tabindex: '-1'}, 'Page not found'),
              h('p', {}, 'There is nothing at this address. ',
                h('a', {href: '/', 'data-route': ''}, 'Go to your dashboards'), '.'));
}

// Every module the dashboard page imports, directly or not, and the chart
// library its panels load: announced together, so that the browser fetches
// them side by side instead of one level of imports after another.
const kDashboardModules = [
  'views/dashboard/page.js', 'views/dashboard/actions.js', 'views/dashboard/add_panel.js',
  'views/dashboard/ask.js', 'views/dashboard/data_sources.js', 'views/dashboard/drafts.js',
  'views/dashboard/history.js', 'views/dashboard/kiosk.js', 'views/dashboard/layout.js',
  'views/dashboard/live.js', 'views/dashboard/panel_frames.js', 'views/dashboard/prometheus_fields.js',
  'views/dashboard/refresh.js', 'views/dashboard/save_flow.js', 'views/dashboard/settings_dialog.js',
  'views/dashboard/share_dialog.js', 'views/dashboard/state.js', 'views/dashboard/status.js',
  'views/dashboard/time_range.js', 'views/dashboard/toolbar.js', 'views/dashboard/variables_bar.js',
  'data.js', 'panels.js', 'prometheus.js', 'prometheus_watch.js', 'variables.js',
];
const kChartScript = `${document.documentElement.dataset.vendor || '/public/vendor'}/uplot/uPlot.iife.min.js`;
let dashboardCodeAnnounced = false;

function announceDashboardCode() {
  if (dashboardCodeAnnounced) return;
  dashboardCodeAnnounced = true;
  const base = new URL('./', import.meta.url);
  for (const module of kDashboardModules) {
    document.head.append(h('link', {rel: 'modulepreload', href: new URL(module, base).pathname}));
  }
  document.head.append(h('link', {rel: 'preload', as: 'script', href: kChartScript}));
}

// The dashboard page brings the chart and Markdown libraries along, so it
// is fetched only when a dashboard is opened: the login page and the list
// stay small. Its data is asked for at once, while its code loads.
function renderDashboard(root, options) {
  const state = {disposed: false, inner: null};
  if (options.slug) prefetchDashboard(options.slug);
  announceDashboardCode();
  import('./views/dashboard/page.js').then((mod) => {
    if (state.disposed) return;
    state.inner = mod.renderDashboardPage(root, options) ?? null;
    // The page may have put the focus where work starts (the title of a
    // new dashboard); else start at its heading.
    const active = document.activeElement;
    if (options.focus && (!active || active === document.body || !root.contains(active) ||
                          active.tagName === 'H1')) {
      root.querySelector('h1')?.focus();
    }
  }, () => {
    if (state.disposed) return;
    const main = renderSignedInShell(root);
    main.append(h('h1', {tabindex: '-1'}, 'Dashboard unavailable'),
                h('p', {class: 'message error', role: 'alert'},
                  'The dashboard page could not be loaded. Check your connection and reload.'));
  });
  return {
    dispose() {
      state.disposed = true;
      state.inner?.dispose?.();
    },
    canLeave: () => state.inner?.canLeave?.() ?? true,
  };
}

// A shared dashboard draws panels too, so its page is fetched the same way.
function renderShared(root, options) {
  const state = {disposed: false, inner: null};
  // Marked before the page's load event, so a renderer taking its picture
  // waits for the panels (shared.js clears it).
  document.documentElement.setAttribute('data-render-pending', '');
  import('./views/shared.js').then((mod) => {
    if (state.disposed) return;
    state.inner = mod.renderShared(root, options) ?? null;
  }, () => {
    document.documentElement.removeAttribute('data-render-pending');
    if (state.disposed) return;
    root.replaceChildren(h('main', {id: 'main', class: 'page'},
                           h('h1', {tabindex: '-1'}, 'Dashboard unavailable'),
                           h('p', {class: 'message error', role: 'alert'},
                             'The page could not be loaded. Check your connection and reload.')));
  });
  return {dispose() {
    state.disposed = true;
    state.inner?.dispose?.();
  }};
}

// The data sources page, fetched when it is opened.
function renderDataSourcesPage(root, options) {
  const state = {disposed: false};
  import('./views/data_sources.js').then((mod) => {
    if (state.disposed) return;
    mod.renderDataSources(root, options);
    if (options.focus) root.querySelector('h1')?.focus();
  });
  return {dispose() { state.disposed = true; }};
}

function under(path, prefix) {
  return path === prefix || path.startsWith(`${prefix}/`);
}

// The page for a path, and the dashboard address it names, if any.
export function route(pathname) {
  if (under(pathname, '/login')) return {page: renderLogin};
  if (under(pathname, '/register')) return {page: renderRegister};
  if (pathname === '/') return {page: renderDashboardList};
  if (under(pathname, '/datasources')) return {page: renderDataSourcesPage};
  // A share link: the token is the whole credential, so the page never
  // leads into the signed-in part.
  const shared = /^\/s\/([A-Za-z0-9_-]+)\/?$/.exec(pathname);
  if (shared) return {page: renderShared, token: shared[1]};
  if (under(pathname, '/dashboard')) {
    let rest = pathname.slice('/dashboard/'.length).replace(/\/$/, '');
    try {
      rest = decodeURIComponent(rest);
    } catch {
      return {page: renderNotFound};
    }
    if (rest.includes('/')) return {page: renderNotFound};
    return {page: renderDashboard, slug: rest};
  }
  return {page: renderNotFound};
}

const root = document.getElementById('app') ?? document.body.appendChild(h('div', {id: 'app'}));
let current = null;
let currentPath = '';

function render({focus}) {
  current?.dispose?.();
  const {page, slug, token} = route(window.location.pathname);
  currentPath = window.location.pathname + window.location.search;
  const params = new URLSearchParams(window.location.search);
  current = page(root, {params, slug, token, navigate, replacePath, pushPath, focus}) ?? null;
  // After a change of page, start keyboard and screen-reader users at its
  // heading rather than at the top of the document.
  if (focus) root.querySelector('h1')?.focus();
}

// Shows a new address for the page on screen, without a new history entry:
// the editor uses it when a save gives its dashboard another address.
function replacePath(path) {
  window.history.replaceState(null, '', path);
  currentPath = path;
}

// A new history entry for a change the page shows itself (a zoomed time
// range): Back then renders the page as the earlier address says.
function pushPath(path) {
  window.history.pushState(null, '', path);
  currentPath = path;
}

export function navigate(path) {
  if (current?.canLeave && !current.canLeave()) return;
  window.history.pushState(null, '', path);
  render({focus: true});
  window.scrollTo(0, 0);
}

document.addEventListener('click', (event) => {
  const link = event.target.closest?.('a[data-route]');
  if (!link || event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  if (link.origin !== window.location.origin || link.target) return;
  event.preventDefault();
  navigate(link.pathname + link.search);
});

window.addEventListener('popstate', () => {
  // A jump to an anchor on the same page (the skip link) is not a new page.
  if (window.location.pathname + window.location.search === currentPath) return;
  if (current?.canLeave && !current.canLeave()) {
    // Undo the step through history: the page with the edits stays.
    window.history.pushState(null, '', currentPath);
    return;
  }
  render({focus: true});
});

// Back to where the user was once logged in again.
onSignedOut(() => {
  const here = window.location.pathname + window.location.search;
  window.location.assign(here === '/' ? '/login/' : `/login/?${new URLSearchParams({next: here})}`);
});

render({focus: false});
