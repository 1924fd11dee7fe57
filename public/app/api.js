// The server's JSON API, as plain async functions. Each answers a reply
// record {ok, status, body} instead of throwing, so a view can show a message
// for every outcome: `status` is the HTTP status (0 when the server could
// not be reached) and `body` the parsed JSON (null when there was none).
//
// The dashboard calls are guarded by the server: a request without a live
// session is redirected to the login page. Redirects are not followed here;
// such a reply comes back with `signedOut` set, and the handler installed
// with onSignedOut runs once.

let signedOutHandler = () => {};
let signedOutReported = false;

export function onSignedOut(handler) {
  signedOutHandler = handler;
}

// Whether a call found the session gone: the page is then on its way to the
// login page, and must not hold the user back with "leave this page?".
export function wasSignedOut() {
  return signedOutReported;
}

async function request(method, path, {json, signal} = {}) {
  const init = {
    method,
    headers: {Accept: 'application/json'},
    credentials: 'same-origin',
    redirect: 'manual',
    cache: 'no-store',
    signal,
  };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err.name === 'AbortError') throw err;  // the caller asked for it; not an outcome
    return {ok: false, status: 0, body: null};
  }
  if (res.type === 'opaqueredirect') {
    if (!signedOutReported) {
      signedOutReported = true;
      signedOutHandler();
    }
    return {ok: false, status: 302, body: null, signedOut: true};
  }
  let body = null;
  const text = await res.text();
  if (text) {
    try {
      body = JSON.parse(text);
    } catch {
      body = null;  // an empty 500 or an HTML error page: the status says enough
    }
  }
  return {ok: res.ok, status: res.status, body};
}

export function login(email, password, remember) {
  return request('POST', '/login', {json: {email, password, remember}});
}

export function logout() {
  return request('POST', '/logout');
}

export function register(email, password) {
  return request('POST', '/api/register/user', {json: {email, password}});
}

export function searchDashboards(query, signal) {
  const q = new URLSearchParams({q: query});
  return request('GET', `/api/search/?${q}`, {signal});
}

// A dashboard asked for while its page's code is still on the way: main.js
// starts the request as soon as the address names a dashboard, and the
// page's first load of that slug takes its answer. Only a fresh one is
// taken; every later load asks the server again.
const kPrefetchFreshMs = 10_000;
const prefetched = new Map();

export function prefetchDashboard(slug) {
  if (prefetched.has(slug)) return;
  prefetched.set(slug, {at: Date.now(), reply: request('GET', `/api/dashboards/${encodeURIComponent(slug)}`)});
}

export function loadDashboard(slug) {
  const early = prefetched.get(slug);
  prefetched.delete(slug);
  if (early && Date.now() - early.at < kPrefetchFreshMs) return early.reply;
  return request('GET', `/api/dashboards/${encodeURIComponent(slug)}`);
}

// Where the dashboard that had `slug` before a rename is now: {slug}.
export function findRenamed(slug) {
  return request('GET', `/api/renamed/${encodeURIComponent(slug)}`);
}

export function saveDashboard(dashboard) {
  return request('POST', '/api/dashboard', {json: {dashboard}});
}

export function deleteDashboard(slug) {
  return request('DELETE', `/api/dashboards/${encodeURIComponent(slug)}`);
}

// "Log out everywhere": every session of the account ends, in every browser.
export function logoutEverywhere() {
  return request('POST', '/logout/everywhere');
}

// The versions that saves of a dashboard replaced, newest first, and one
// of them as it was.
export function dashboardHistory(slug) {
  return request('GET', `/api/dashboards/${encodeURIComponent(slug)}/history`);
}

export function dashboardVersion(slug, version) {
  return request('GET', `/api/dashboards/${encodeURIComponent(slug)}/history/${encodeURIComponent(version)}`);
}

// Read-only links to a dashboard.
export function createShare(slug, expiresIn) {
  return request('POST', `/api/dashboards/${encodeURIComponent(slug)}/shares`,
                 {json: expiresIn ? {expiresIn} : {}});
}

export function listShares(slug) {
  return request('GET', `/api/dashboards/${encodeURIComponent(slug)}/shares`);
}

export function revokeShare(slug, id) {
  return request('DELETE', `/api/dashboards/${encodeURIComponent(slug)}/shares/${encodeURIComponent(id)}`);
}

// The dashboard a share link shows; no session needed.
export function loadShared(token) {
  return request('GET', `/api/s/${encodeURIComponent(token)}`);
}

// Data sources: the server keeps them, with their credentials, and runs
// every call to them; the browser sees a credential's kind, never its
// secret.
const ds = (id, rest = '') => `/api/datasources/${encodeURIComponent(id)}${rest}`;

export function listDataSources() {
  return request('GET', '/api/datasources');
}

export function createDataSource(source) {
  return request('POST', '/api/datasources', {json: source});
}

export function updateDataSource(id, source) {
  return request('PUT', ds(id), {json: source});
}

export function deleteDataSource(id) {
  return request('DELETE', ds(id));
}

export function testDataSource(id) {
  return request('POST', ds(id, '/test'));
}

// {queries: [{refId, expr, instant}], from, to, step} in Unix seconds.
export function queryDataSource(id, body, signal) {
  return request('POST', ds(id, '/query'), {json: body, signal});
}

// what: "metrics", "labels", or a label name for its values.
export function dataSourceLabels(id, what, match = '', signal) {
  const path = what === 'metrics' || what === 'labels' ? `/${what}` : `/labels/${encodeURIComponent(what)}/values`;
  const q = match ? `?${new URLSearchParams({match})}` : '';
  return request('GET', ds(id, path + q), {signal});
}

// A shared panel's data: the server runs the panel's stored queries with
// the viewer's variable values ({panel, vars, from, to, step}).
export function querySharedPanel(token, body, signal) {
  return request('POST', `/api/s/${encodeURIComponent(token)}/query`, {json: body, signal});
}

// A shared query variable's options: the server runs the variable's stored
// query on its stored data source.
export function sharedVariableValues(token, name) {
  return request('GET', `/api/s/${encodeURIComponent(token)}/variables/${encodeURIComponent(name)}/values`);
}
