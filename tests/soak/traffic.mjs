// Mixed traffic against a Stack: static files, the index page, load,
// search, save, login and render, each connection a keep-alive client of
// its own running one request after another. It records every status and
// latency per kind, and every acknowledged save, so that afterwards each
// can be read back and compared byte for byte.
//
// On a stack with Prometheus it also queries it through each account's data
// source, loads share links (their page and their dashboard), and holds
// live views open beside the requests: each account's event streams must
// see its saves, and a revoked link must stop working at once.
import http from 'node:http';

import {account, dashboardText, login, openStream, percentile, request, sharedDashboardText, sleep} from './stack.mjs';

// Shares of the traffic; renders are few (a handful of panels) and are
// also bounded in number at once, so the render slots never run out.
const kMix = [
  ['static', 25],
  ['index', 14],
  ['load', 25],
  ['search', 12],
  ['save', 16],
  // A login costs a password hash (tens of milliseconds of a core, by
  // design): at 2 of 95 the hashing pool saturates at 256 connections on
  // a busy machine, and logins queue past the deadline.
  ['login', 1],
  ['render', 1],
  // Only where the stack has Prometheus (and so data sources) and shares.
  ['query', 4],
  ['names', 1],
  ['share', 2],
  ['sharequery', 2],
  ['sharepage', 1],
];

const kNeedsPrometheus = new Set(['query', 'names', 'sharequery']);
const kNeedsShares = new Set(['share', 'sharequery', 'sharepage']);

const kKeysPerConnection = 4;

// What is wrong with the frames of queries A and B, or null.
function framesProblem(frames) {
  const refs = frames.map((f) => f.refId).join(',');
  const failed = frames.find((f) => f.error);
  if (refs !== 'A,B') return `frames ${refs}`;
  return failed ? `frame ${failed.refId}: ${failed.error}` : null;
}

export class Traffic {
  // listeners: live-view streams held open, spread over the accounts;
  // shares: links made (and loaded), each of another account's dashboard.
  constructor(stack, {connections = 64, users = 16, rendersAtOnce = 4, queriesAtOnce = 16,
                      deadlineMs = 12000, saveSize = 0, replace = true, weights = {},
                      listeners = 0, shares = 0} = {}) {
    this.stack = stack;
    this.connections = connections;
    this.users = users;
    this.rendersAtOnce = rendersAtOnce;
    this.deadlineMs = deadlineMs;
    this.saveSize = saveSize;
    this.replace = replace;
    this.queriesAtOnce = queriesAtOnce;
    this.listenerCount = listeners;
    this.shareCount = shares;
    // The mix, with any share overridden (0 leaves a kind out), and without
    // the kinds the stack has nothing for.
    this.mix = kMix.map(([k, w]) => [k, weights[k] ?? w])
                   .filter(([k, w]) => w > 0 && (stack.prometheusUrl || !kNeedsPrometheus.has(k)) &&
                                       ((shares > 0 && stack.prometheusUrl) || !kNeedsShares.has(k)));
    this.total = this.mix.reduce((n, [, w]) => n + w, 0);
    this.stats = new Map();   // kind -> {statuses: {}, ms: []}
    this.unexpected = [];     // the first few answers that were not 200
    this.unexpectedCount = 0;
    this.unanswered = 0;      // no answer within the deadline, or a broken connection
    this.acked = new Map();   // id -> {slug, text, cookie}
    this.events = [];         // [time, ok] of the DB-backed requests, for recovery times
    this.expectOk = true;     // false from a fault on: failures are kept apart, by time
    this.faultFailures = [];  // [start time, text] of the failed answers since then
    this.renders = 0;
    this.queries = 0;
    this.seq = 0;
    this.listeners = [];      // the live streams, see listen()
    this.shares = [];         // {token, id, slug, cookie, dashboardId, revokeSentAt, revokedAt}
    this.shareChecks = {revokeStatus: null, deadAtOnce: null, servedAfterRevoke: 0, deniedAfterRevoke: 0};
  }

  async prepare() {
    const tag = `${process.pid}-${Date.now().toString(36)}`;
    this.accounts = [];
    for (let i = 0; i < this.users; i++) {
      const email = `soak-${tag}-${i}@example.test`;
      const {cookie} = await account(this.stack.port, email);
      if (!cookie) throw new Error(`no cookie for ${email}`);
      const user = {email, cookie, slugs: []};
      this.accounts.push(user);
      if (!await this.save(user, 'seed')) throw new Error(`the first save of ${email} failed`);
      if (this.stack.prometheusUrl) user.datasource = await this.addDataSource(user);
    }
    for (let i = 0; i < this.shareCount; i++) await this.addShare(this.accounts[i % this.accounts.length]);
    for (let i = 0; i < this.listenerCount; i++) {
      await this.listen(this.accounts[i % this.accounts.length], '/api/live');
    }
    // Each link's own stream, as an open shared page holds it.
    for (const share of this.shares) await this.listen(null, `/api/s/${share.token}/live`, share);
  }

  async addDataSource(user) {
    const got = await request(this.stack.port, {
      method: 'POST', path: '/api/datasources',
      headers: {'Content-Type': 'application/json', Cookie: user.cookie},
      body: JSON.stringify({name: 'Soak Prometheus', kind: 'prometheus', url: this.stack.prometheusUrl}),
    });
    if (got.status !== 201) throw new Error(`adding a data source for ${user.email}: ${got.status} ${got.body}`);
    return JSON.parse(got.body).id;
  }

  // A link to a dashboard of its own whose panel queries the account's data
  // source (checked with the other acknowledged saves at the end).
  async addShare(user) {
    const dashboardId = await this.save(user, 'seed', undefined,
                                        (id, n) => sharedDashboardText(id, `Wall ${id}`, user.datasource, n));
    if (!dashboardId) throw new Error(`saving the shared dashboard of ${user.email} failed`);
    const {slug} = this.acked.get(dashboardId);
    const got = await request(this.stack.port, {
      method: 'POST', path: `/api/dashboards/${slug}/shares`,
      headers: {'Content-Type': 'application/json', Cookie: user.cookie}, body: '{}',
    });
    if (got.status !== 200) throw new Error(`sharing ${slug}: ${got.status} ${got.body}`);
    const {token, share} = JSON.parse(got.body);
    this.shares.push({token, id: share.id, slug, cookie: user.cookie, dashboardId, revokeSentAt: null,
                      revokedAt: null});
  }

  // A live stream held open until closeListeners(), opened again whenever it
  // ends; `share` for a link's stream, which ends for good once revoked.
  async listen(user, target, share = null) {
    const l = {user, target, share, events: {}, savedIds: new Set(), opens: 0, reconnects: 0,
               refused: 0, revokedEventAt: null, res: null, loop: null};
    this.listeners.push(l);
    if (share) share.listener = l;
    const onEvent = (name, data) => {
      l.events[name] = (l.events[name] || 0) + 1;
      if (name === 'saved') {
        try {
          l.savedIds.add(JSON.parse(data).id);
        } catch {
          l.events.garbled = (l.events.garbled || 0) + 1;
        }
      }
      if (name === 'revoked') l.revokedEventAt = Date.now();
    };
    // Resolves {ended}: null when refused, else a promise of the stream's end
    // (wrapped, or the async function would wait for it).
    const connect = async () => {
      const headers = user ? {Cookie: user.cookie} : {};
      const got = await openStream(this.stack.port, {path: target, headers, timeoutMs: this.deadlineMs}, onEvent);
      // A revoked link's stream is refused: that is its expected answer.
      this.record('live', got, {expect: share?.revokedAt || (share?.revokeSentAt && got.status === 404) ? 404 : 200});
      l.opens++;
      if (got.status !== 200) {
        got.res?.resume();
        l.refused++;
        return {ended: null};
      }
      l.res = got.res;
      if (this.listenersClosing) got.res.close();
      return {ended: got.res.ended};
    };
    let {ended} = await connect();
    l.loop = (async () => {
      for (;;) {
        await ended;
        if (this.listenersClosing || l.revokedEventAt) return;
        l.reconnects++;
        await sleep(1000);  // as a browser does, told "retry: 1000"
        if (this.listenersClosing) return;
        ({ended} = await connect());
      }
    })();
  }

  async closeListeners() {
    this.listenersClosing = true;
    for (const l of this.listeners) l.res?.close();
    // (A stream being opened right now is closed as soon as it opens.)
    await Promise.all(this.listeners.map((l) => l.loop));
  }

  // Revokes the first link, and checks its dashboard is refused right after.
  async revokeShare() {
    const share = this.shares[0];
    if (!share) return;
    share.revokeSentAt = Date.now();
    const got = await request(this.stack.port, {method: 'DELETE', path: `/api/dashboards/${share.slug}/shares/${share.id}`,
                                                headers: {Cookie: share.cookie}, timeoutMs: this.deadlineMs});
    this.shareChecks.revokeStatus = got.status;
    share.revokedAt = Date.now();
    const after = await request(this.stack.port, {path: `/api/s/${share.token}`, timeoutMs: this.deadlineMs});
    this.shareChecks.deadAtOnce = after.status;
  }

  // `expect`: the status that is right for this request; `problem`: what was
  // wrong with an answer whose status was right (counted as unexpected).
  record(kind, got, {expect = 200, problem = null} = {}) {
    let s = this.stats.get(kind);
    if (!s) this.stats.set(kind, (s = {statuses: {}, ms: []}));
    const key = got.status || got.error || 'none';
    s.statuses[key] = (s.statuses[key] || 0) + 1;
    if (got.status) s.ms.push(got.ms);
    if (!got.status) this.unanswered++;
    if (got.status && got.status !== expect && !this.expectOk) {
      this.faultFailures.push([Date.now() - got.ms, `${kind}: ${got.status} ${String(got.body || '').slice(0, 120)}`]);
    } else if (got.status !== expect || problem) {
      this.unexpectedCount++;
      if (this.unexpected.length < 20) {
        this.unexpected.push(`${kind}: ${got.status || got.error} ${problem || String(got.body || '').slice(0, 120)}`);
      }
    }
    // By the time each request started, for the recovery times.
    if (kind !== 'static' && kind !== 'render') this.events.push([Date.now() - (got.ms || 0), got.status === 200]);
  }

  // A save replaces one of a few dashboards that belong to this connection
  // alone (so its saves of one dashboard are acknowledged in the order they
  // are applied, and the data stays the same size after the warm-up); with
  // `replace` off, and for the seed, it stores a new one. A save that fails
  // may still have been applied: its dashboard is checked again only once
  // a later save of it is acknowledged. Resolves the dashboard's id, or
  // false.
  // `make(id, version)` gives the dashboard's text instead of the usual one.
  async save(user, agent, worker, make = null) {
    const n = ++this.seq;
    const id = worker === undefined ? `soak-${process.pid}-seed-${n}`
             : this.replace ? `soak-${process.pid}-w${worker}-k${n % kKeysPerConnection}`
             : `soak-${process.pid}-w${worker}-n${n}`;
    const text = make ? make(id, n) : dashboardText(id, `Soak ${id}`, this.saveSize, n);
    const got = await request(this.stack.port, {
      method: 'POST', path: '/api/dashboard', agent: agent === 'seed' ? undefined : agent,
      headers: {'Content-Type': 'application/json', Cookie: user.cookie},
      body: `{"dashboard":${text}}`, timeoutMs: this.deadlineMs,
    });
    if (agent !== 'seed') this.record('save', got);
    if (got.status !== 200) {
      // Unknown whether it was applied: that dashboard is no longer checked.
      this.acked.delete(id);
      return false;
    }
    let slug;
    try {
      slug = JSON.parse(got.body).slug;
    } catch {
      return false;
    }
    this.acked.set(id, {slug, text, cookie: user.cookie});
    if (!user.slugs.includes(slug)) user.slugs.push(slug);
    if (user.slugs.length > 64) user.slugs.shift();
    return id;
  }

  async one(agent, worker) {
    let r = Math.random() * this.total;
    let kind = this.mix[0][0];
    for (const [k, w] of this.mix) {
      if ((r -= w) < 0) {
        kind = k;
        break;
      }
    }
    if (kind === 'render' && this.renders >= this.rendersAtOnce) kind = 'static';
    // The server refuses calls to data sources beyond its own bound at once
    // rather than queueing them; the traffic stays below it.
    if (kNeedsPrometheus.has(kind) && this.queries >= this.queriesAtOnce) kind = 'static';
    const user = this.accounts[Math.floor(Math.random() * this.accounts.length)];
    const port = this.stack.port;
    const opts = {agent, timeoutMs: this.deadlineMs};
    switch (kind) {
      case 'static':
        return this.record(kind, await request(port, {...opts, path: '/app/app.css'}));
      case 'index':
        return this.record(kind, await request(port, {...opts, path: '/', headers: {Cookie: user.cookie}}));
      case 'load': {
        const slug = user.slugs[Math.floor(Math.random() * user.slugs.length)];
        return this.record(kind, await request(port, {...opts, path: `/api/dashboards/${slug}`,
                                                     headers: {Cookie: user.cookie}}));
      }
      case 'search':
        return this.record(kind, await request(port, {...opts, path: '/api/search/?q=soak',
                                                     headers: {Cookie: user.cookie}}));
      case 'save':
        return this.save(this.accounts[worker % this.accounts.length], agent, worker);
      case 'login': {
        const got = await login(port, user.email, agent);
        // Past the bounded queue of password hashes the server says "later"
        // (503 with Retry-After) rather than let logins wait without end:
        // an answer, counted under its own status in the run's figures.
        const deferred = got.status === 503 && /^[1-9][0-9]*$/.test(got.retryAfter || '');
        return this.record(kind, got, {expect: deferred ? 503 : 200});
      }
      case 'query':
      case 'names': {
        this.queries++;
        try {
          return kind === 'query' ? await this.query(user, opts) : this.record(kind, await request(port, {
            ...opts, path: `/api/datasources/${user.datasource}/metrics?match=${encodeURIComponent('{job="plexora"}')}`,
            headers: {Cookie: user.cookie}}));
        } finally {
          this.queries--;
        }
      }
      case 'sharepage': {
        // The page itself is the app's shell whatever the link's state; its
        // dashboard and data come from the link's own requests.
        const share = this.shares[Math.floor(Math.random() * this.shares.length)];
        return this.record(kind, await request(port, {...opts, path: `/s/${share.token}`}));
      }
      case 'share':
        return this.shareRequest(kind, opts);
      case 'sharequery': {
        this.queries++;
        try {
          return await this.shareRequest(kind, opts);
        } finally {
          this.queries--;
        }
      }
      case 'render': {
        this.renders++;
        try {
          const url = encodeURIComponent(`${this.stack.pageUrl}?n=${this.seq++ % 50}`);
          return this.record(kind, await request(port, {...opts, path: `/api/render?url=${url}`,
                                                       headers: {Cookie: user.cookie}}));
        } finally {
          this.renders--;
        }
      }
    }
  }

  // One of a link's own requests: its dashboard, or its panel's queries (the
  // stored ones, with a variable chosen); refused once it is revoked.
  async shareRequest(kind, opts) {
    const share = this.shares[Math.floor(Math.random() * this.shares.length)];
    // Taken before the request: a revoke during it may go either way.
    const revoked = share.revokedAt !== null;
    const to = Math.floor(Date.now() / 1000);
    const got = kind === 'share' ? await request(this.stack.port, {...opts, path: `/api/s/${share.token}`})
      : await request(this.stack.port, {
        ...opts, method: 'POST', path: `/api/s/${share.token}/query`,
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({panel: 'soak-panel', vars: {job: ['plexora']}, from: to - 600, to, step: 15}),
      });
    if (revoked) {
      if (got.status === 200) this.shareChecks.servedAfterRevoke++;
      else if (got.status === 404) this.shareChecks.deniedAfterRevoke++;
      return this.record(`${kind}-revoked`, got, {expect: 404});
    }
    if (share.revokeSentAt !== null && got.status === 404) {
      // Met the revoke on its way: either answer is right.
      return this.record(`${kind}-revoked`, got, {expect: 404});
    }
    let problem = null;
    if (got.status === 200) {
      try {
        const reply = JSON.parse(got.body);
        if (kind === 'share') {
          const id = reply.dashboard?.id;
          if (id !== share.dashboardId) problem = `the link showed ${id}, not ${share.dashboardId}`;
        } else {
          problem = framesProblem(reply.frames);
        }
      } catch {
        problem = 'not JSON';
      }
    }
    return this.record(kind, got, {problem});
  }

  // A range query and an instant one through the account's data source:
  // both frames must come back without an error.
  async query(user, opts) {
    const to = Math.floor(Date.now() / 1000);
    const body = JSON.stringify({
      queries: [{refId: 'A', expr: 'sum by (group) (rate(plexora_http_requests_total[1m]))'},
                {refId: 'B', expr: 'process_resident_memory_bytes{job="plexora"}', instant: true}],
      from: to - 600, to, step: 15,
    });
    const got = await request(this.stack.port, {
      ...opts, method: 'POST', path: `/api/datasources/${user.datasource}/query`, body,
      headers: {'Content-Type': 'application/json', Cookie: user.cookie},
    });
    let problem = null;
    if (got.status === 200) {
      try {
        problem = framesProblem(JSON.parse(got.body).frames);
      } catch {
        problem = 'not JSON';
      }
    }
    return this.record('query', got, {problem});
  }

  // After the run, with the streams still open: one more save of each
  // account that has listeners, which each of them must see within
  // `withinMs`. Then the data source must hold what Prometheus scraped, and
  // every link but the revoked one must still show its dashboard.
  async finalChecks(withinMs = 10000) {
    const live = this.listeners.filter((l) => l.user);
    const users = [...new Set(live.map((l) => l.user))];
    const ids = new Map();
    for (const user of users) {
      const id = `soak-${process.pid}-live-${user.email}`;
      const got = await request(this.stack.port, {
        method: 'POST', path: '/api/dashboard', timeoutMs: this.deadlineMs,
        headers: {'Content-Type': 'application/json', Cookie: user.cookie},
        body: `{"dashboard":${dashboardText(id, `Live ${id}`, 0, ++this.seq)}}`,
      });
      this.record('save', got);
      ids.set(user, id);
    }
    const until = Date.now() + withinMs;
    const missed = () => live.filter((l) => !l.savedIds.has(ids.get(l.user)));
    while (missed().length && Date.now() < until) await sleep(50);
    const out = {listeners: live.length, missedLastSave: missed().length,
                 withoutSaves: live.filter((l) => !l.events.saved).length};

    const user = this.accounts[0];
    if (user?.datasource) {
      const got = await request(this.stack.port, {
        method: 'POST', path: `/api/datasources/${user.datasource}/query`, timeoutMs: this.deadlineMs,
        headers: {'Content-Type': 'application/json', Cookie: user.cookie},
        body: JSON.stringify({queries: [{refId: 'up', expr: 'up{job="plexora"}', instant: true}],
                              from: Math.floor(Date.now() / 1000) - 60, to: Math.floor(Date.now() / 1000), step: 15}),
      });
      let up = null;
      try {
        up = JSON.parse(got.body).frames[0].series[0].values.at(-1);
      } catch {
        // stays null
      }
      out.scrapedUp = up;
    }
    out.linksStillServed = 0;
    for (const share of this.shares.filter((s) => s.revokedAt === null)) {
      const got = await request(this.stack.port, {path: `/api/s/${share.token}`, timeoutMs: this.deadlineMs});
      if (got.status === 200) out.linksStillServed++;
    }
    return out;
  }

  // The live streams' figures: events by name, opens and reconnects.
  liveSummary() {
    const events = {};
    let reconnects = 0;
    let refused = 0;
    for (const l of this.listeners) {
      for (const [k, n] of Object.entries(l.events)) events[k] = (events[k] || 0) + n;
      reconnects += l.reconnects;
      refused += l.refused;
    }
    const saved = this.listeners.filter((l) => l.user).map((l) => l.events.saved || 0).sort((a, b) => a - b);
    return {streams: this.listeners.length, events, reconnects, refused,
            savedPerListener: {min: saved[0] ?? 0, median: saved[Math.floor(saved.length / 2)] ?? 0}};
  }

  // Runs the traffic until stop() is called; resolves when every
  // connection has finished its last request.
  run() {
    this.stopping = false;
    const workers = [];
    for (let i = 0; i < this.connections; i++) {
      const agent = new http.Agent({keepAlive: true, maxSockets: 1});
      workers.push((async () => {
        while (!this.stopping) await this.one(agent, i);
        agent.destroy();
      })());
    }
    this.done = Promise.all(workers);
    return this.done;
  }

  async stop() {
    this.stopping = true;
    await this.done;
  }

  requests() {
    let n = 0;
    for (const s of this.stats.values()) for (const c of Object.values(s.statuses)) n += c;
    return n;
  }

  summary() {
    const out = {};
    for (const [kind, s] of this.stats) {
      const ms = s.ms.sort((a, b) => a - b);
      out[kind] = {statuses: s.statuses, p50: Math.round(percentile(ms, 50)),
                   p99: Math.round(percentile(ms, 99))};
    }
    return out;
  }

  // Every acknowledged save, read back: the ids whose dashboard is missing
  // or differs from what was sent.
  async verify() {
    const lost = [];
    const ids = [...this.acked.keys()];
    let next = 0;
    const agent = new http.Agent({keepAlive: true, maxSockets: 16});
    await Promise.all(Array.from({length: 16}, async () => {
      while (next < ids.length) {
        const id = ids[next++];
        const {slug, text, cookie} = this.acked.get(id);
        const got = await request(this.stack.port, {path: `/api/dashboards/${slug}`, agent,
                                                    headers: {Cookie: cookie}, timeoutMs: 30000});
        // The reply is the dashboard's JSON text and a line end.
        if (got.status !== 200 || got.body.toString('utf8') !== `${text}\n`) {
          lost.push(`${id}: ${got.status || got.error} ${String(got.body || '').slice(0, 400)}`);
        }
      }
    }));
    agent.destroy();
    return {checked: ids.length, lost};
  }

  // Seconds from `since` until the DB-backed requests succeed again for
  // good (every one after that point answered 200); null if they never do.
  recoveredAfter(since) {
    const after = this.events.filter(([t]) => t >= since).sort((a, b) => a[0] - b[0]);
    let lastBad = since;
    for (const [t, ok] of after) if (!ok) lastBad = t;
    const firstGood = after.find(([t, ok]) => ok && t >= lastBad);
    return firstGood ? (firstGood[0] - since) / 1000 : null;
  }
}
