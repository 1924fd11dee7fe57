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

export function loadDashboard(slug) {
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
