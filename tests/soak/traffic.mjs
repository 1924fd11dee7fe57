// Mixed traffic against a Stack: static files, the index page, load,
// search, save, login and render, each connection a keep-alive client of
// its own running one request after another. It records every status and
// latency per kind, and every acknowledged save, so that afterwards each
// can be read back and compared byte for byte.
import http from 'node:http';

import {account, dashboardText, login, percentile, request} from './stack.mjs';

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
];

const kKeysPerConnection = 4;

export class Traffic {
  constructor(stack, {connections = 64, users = 16, rendersAtOnce = 4, deadlineMs = 12000,
                      saveSize = 0, replace = true, weights = {}} = {}) {
    this.stack = stack;
    this.connections = connections;
    this.users = users;
    this.rendersAtOnce = rendersAtOnce;
    this.deadlineMs = deadlineMs;
    this.saveSize = saveSize;
    this.replace = replace;
    // The mix, with any share overridden (0 leaves a kind out).
    this.mix = kMix.map(([k, w]) => [k, weights[k] ?? w]).filter(([, w]) => w > 0);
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
    this.seq = 0;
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
      const saved = await this.save(user, 'seed');
      if (!saved) throw new Error(`the first save of ${email} failed`);
    }
  }

  record(kind, got) {
    let s = this.stats.get(kind);
    if (!s) this.stats.set(kind, (s = {statuses: {}, ms: []}));
    const key = got.status || got.error || 'none';
    s.statuses[key] = (s.statuses[key] || 0) + 1;
    if (got.status) s.ms.push(got.ms);
    if (!got.status) this.unanswered++;
    if (got.status && got.status !== 200 && !this.expectOk) {
      this.faultFailures.push([Date.now() - got.ms, `${kind}: ${got.status} ${String(got.body || '').slice(0, 120)}`]);
    } else if (got.status !== 200) {
      this.unexpectedCount++;
      if (this.unexpected.length < 20) {
        this.unexpected.push(`${kind}: ${got.status || got.error} ${String(got.body || '').slice(0, 120)}`);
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
  // a later save of it is acknowledged.
  async save(user, agent, worker) {
    const n = ++this.seq;
    const id = worker === undefined ? `soak-${process.pid}-seed-${n}`
             : this.replace ? `soak-${process.pid}-w${worker}-k${n % kKeysPerConnection}`
             : `soak-${process.pid}-w${worker}-n${n}`;
    const text = dashboardText(id, `Soak ${id}`, this.saveSize, n);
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
    return true;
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
        return this.record(kind, got);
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
