// The stack under load: a document server and a web server of the build,
// in a temporary working directory (its _vendor, views and public point at
// the repository's), a local page server for renders, and the clients that
// drive them. Everything is stopped by PID.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const repo = process.env.PLEXORA_SOURCE_DIR ||
                    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const build = path.resolve(repo, process.env.BUILD || 'build');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs `start` on a free port; when the child it starts ends before it
// answers (another process took the port between the pick and the bind), on
// another one.
async function onAFreePort(start) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await start(await freePort());
    } catch (err) {
      if (!(err instanceof ChildEnded) || attempt >= 4) throw err;
    }
  }
}

class ChildEnded extends Error {}

async function waitForPort(port, child, what, ms = 20000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new ChildEnded(`${what} ended (${child.exitCode ?? child.signalCode})`);
    }
    const ok = await new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1', () => {
        sock.destroy();
        resolve(true);
      });
      sock.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(20);
  }
  throw new Error(`${what} does not answer on ${port}`);
}

// Resident memory of a process in KiB (0 once it is gone).
export function rssKiB(pid) {
  try {
    return Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

export class Stack {
  // dbFileLimit: the document server's descriptor limit (its soft and hard
  // RLIMIT_NOFILE), for runs that try to exhaust it.
  // env: more settings for the web server.
  // prometheus: also a Prometheus of Debian's that scrapes the web server,
  // for the data-source queries (startPrometheus()).
  constructor({dbDir, dbFileLimit, env = {}, prometheus = false} = {}) {
    this.dbFileLimit = dbFileLimit;
    this.env = env;
    this.withPrometheus = prometheus;
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'plexora-soak-'));
    this.dbDir = dbDir || path.join(this.work, 'db');
    this.children = [];
  }

  async start() {
    for (const dir of ['_vendor', 'views', 'public']) {
      fs.symlinkSync(path.join(repo, dir), path.join(this.work, dir));
    }
    this.page = http.createServer((req, res) => {
      res.writeHead(200, {'Content-Type': 'text/html'});
      if (req.url.startsWith('/bomb')) {
        // Typed arrays until they are refused, then plain arrays until the
        // renderer ends.
        res.end('<!doctype html><script>const keep = []; try { for (;;) keep.push(new Float64Array(1 << 22).fill(1)); } ' +
                'catch (e) {} for (;;) keep.push(new Array(1 << 20).fill({}));</script>');
        return;
      }
      res.end('<!doctype html><html><body style="margin:0;background:#3a7bd5">' +
              '<h1 style="color:white;font:16px sans-serif">Plexora</h1></body></html>');
    });
    await new Promise((r) => this.page.listen(0, '127.0.0.1', r));
    this.pageUrl = `http://127.0.0.1:${this.page.address().port}/panel`;
    this.bombUrl = `http://127.0.0.1:${this.page.address().port}/bomb`;
    await onAFreePort((port) => {
      this.dbPort = port;
      return this.startDocserver();
    });
    this.webLog = path.join(this.work, 'web.log');
    await onAFreePort(async (port) => {
      this.port = port;
      this.web = spawn(path.join(build, 'plexora'), [], {
        cwd: this.work,
        stdio: ['ignore', fs.openSync(this.webLog, 'w'), fs.openSync(this.webLog, 'a')],
        env: {
          ...process.env,
          PORT: String(this.port),
          PLEXORA_DB_ADDRESS: `127.0.0.1:${this.dbPort}`,
          PLEXORA_SESSION_KEY: 'soak-run-signing-key-0123456789abcdef0123',
          ...this.env,
        },
      });
      this.children.push(this.web);
      await waitForPort(this.port, this.web, 'plexora');
    });
    if (this.withPrometheus) {
      await onAFreePort((port) => this.startPrometheus(port));
      // Awaited by whoever needs the data: its error, or null once scraped.
      this.prometheusScraped = this.waitForScrape().then(() => null, (err) => err);
    }
    return this;
  }

  // Prometheus on `port`, scraping the web server every second; its own
  // files under the working directory.
  async startPrometheus(port) {
    const dir = path.join(this.work, 'prometheus');
    fs.mkdirSync(dir, {recursive: true});
    fs.writeFileSync(path.join(dir, 'prometheus.yml'), `global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: plexora
    static_configs: [{targets: ["127.0.0.1:${this.port}"]}]
`);
    const log = fs.openSync(path.join(this.work, 'prometheus.log'), 'a');
    this.prometheus = spawn('prometheus', [`--config.file=${path.join(dir, 'prometheus.yml')}`,
                                           `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
                                           `--web.listen-address=127.0.0.1:${port}`],
                            {stdio: ['ignore', log, log]});
    this.children.push(this.prometheus);
    this.prometheusUrl = `http://127.0.0.1:${port}`;
    await waitForPort(port, this.prometheus, 'prometheus');
  }

  // Resolves once Prometheus has scraped the web server (its `up` is 1);
  // rejects when that takes longer than `ms`.
  async waitForScrape(ms = 30000) {
    const until = Date.now() + ms;
    const port = Number(new URL(this.prometheusUrl).port);
    while (Date.now() < until) {
      const got = await request(port, {path: '/api/v1/query?query=up%7Bjob%3D%22plexora%22%7D', timeoutMs: 2000});
      try {
        if (JSON.parse(got.body).data.result.some((s) => s.value[1] === '1')) return;
      } catch {
        // not ready yet
      }
      await sleep(200);
    }
    throw new Error(`Prometheus did not scrape the web server within ${ms} ms`);
  }

  async startDocserver() {
    fs.mkdirSync(this.dbDir, {recursive: true});
    const args = ['--bind', '127.0.0.1', '--driver-port', String(this.dbPort), '--directory', this.dbDir];
    const [file, argv] = this.dbFileLimit
      ? ['prlimit', [`--nofile=${this.dbFileLimit}`, path.join(build, 'docserver'), ...args]]
      : [path.join(build, 'docserver'), args];
    this.db = spawn(file, argv,
                    {stdio: ['ignore', 'ignore', fs.openSync(path.join(this.work, 'docserver.log'), 'a')]});
    this.children.push(this.db);
    await waitForPort(this.dbPort, this.db, 'docserver');
  }

  // True while both servers run (a crash is a failure whatever else held),
  // and Prometheus, when there is one.
  running() {
    const up = (c) => !c || (c.exitCode === null && c.signalCode === null);
    return up(this.web) && up(this.db) && up(this.prometheus);
  }

  // The stand-in's own words for the renders that failed.
  renderErrors() {
    try {
      return fs.readFileSync(this.webLog, 'utf8').split('\n').filter((l) => /render\.js: |browser\.js: /.test(l));
    } catch {
      return [];
    }
  }

  memory() {
    return {web: rssKiB(this.web.pid), db: rssKiB(this.db.pid)};
  }

  async stop() {
    for (const c of this.children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) {
        try {
          process.kill(c.pid, 'SIGCONT');
        } catch {
          // gone
        }
        c.kill('SIGKILL');
      }
    }
    this.page?.close();
    await this.prometheusScraped;
    await sleep(200);
    if (!process.env.SOAK_KEEP) fs.rmSync(this.work, {recursive: true, force: true});
  }
}

// ---- Clients.

// One request; resolves {status, ms, body} (status 0 with `error` when no
// answer came within `timeoutMs`, or the connection failed).
export function request(port, {method = 'GET', path: target, headers = {}, body, agent, timeoutMs = 20000}) {
  return new Promise((resolve) => {
    const start = performance.now();
    let done = false;
    const finish = (r) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve({...r, ms: performance.now() - start});
    };
    const req = http.request({host: '127.0.0.1', port, method, path: target, headers, agent}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => finish({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      res.on('error', (err) => finish({status: 0, error: err.message}));
    });
    const timer = setTimeout(() => {
      req.destroy();
      finish({status: 0, error: 'timeout'});
    }, timeoutMs);
    req.on('error', (err) => finish({status: 0, error: err.code || err.message}));
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// A server-sent-event stream: `onEvent(name, data)` for each event (comment
// lines left out). Resolves once the answer's head came, {status, ms, res}
// (status 0 with `error` when none came within `timeoutMs`); `res.ended`
// then resolves when the stream ends, from either side.
export function openStream(port, {path: target, headers = {}, timeoutMs = 20000}, onEvent) {
  return new Promise((resolve) => {
    const start = performance.now();
    const req = http.get({host: '127.0.0.1', port, path: target, agent: false,
                          headers: {Accept: 'text/event-stream', ...headers}}, (res) => {
      clearTimeout(timer);
      res.ended = new Promise((r) => res.once('close', r));
      res.close = () => req.destroy();
      res.setEncoding('utf8');
      let text = '';
      res.on('data', (chunk) => {
        text += chunk;
        for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          let name = 'message';
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith('event:')) name = line.slice(6).trim();
            else if (line.startsWith('data:')) data.push(line.slice(5).trimStart());
          }
          if (data.length) onEvent(name, data.join('\n'));
        }
      });
      res.on('error', () => {});
      resolve({status: res.statusCode, ms: performance.now() - start, res});
    });
    const timer = setTimeout(() => {
      req.destroy();
      resolve({status: 0, error: 'timeout', ms: performance.now() - start});
    }, timeoutMs);
    req.on('error', (err) => {
      clearTimeout(timer);
      resolve({status: 0, error: err.code || err.message, ms: performance.now() - start});
    });
  });
}

export const kPassword = 'soak run password';

// Registers and logs in `email`; resolves the cookie ("name=value").
export async function account(port, email) {
  const body = JSON.stringify({email, password: kPassword});
  const headers = {'Content-Type': 'application/json'};
  const reg = await request(port, {method: 'POST', path: '/api/register/user', headers, body});
  if (reg.status !== 200) throw new Error(`registration of ${email}: ${reg.status} ${reg.body}`);
  return login(port, email);
}

export async function login(port, email, agent) {
  const body = JSON.stringify({email, password: kPassword});
  const got = await request(port, {method: 'POST', path: '/login', agent, body,
                                   headers: {'Content-Type': 'application/json'}});
  const cookie = (got.headers?.['set-cookie'] || [])[0]?.split(';')[0];
  return {status: got.status, cookie, ms: got.ms, error: got.error, body: got.body,
          retryAfter: got.headers?.['retry-after']};
}

// A dashboard whose JSON text is what the server sends back when loading
// it: compact, keys in the order the database keeps them (sorted), no
// numbers in other spellings.
export function dashboardText(id, title, size = 0, version = 0) {
  return JSON.stringify({id, refresh: 30, rows: [{panels: [
    {span: 6, targets: ['cpu.user', 'cpu.sys'], type: 'graph'},
    {content: `Notes été ${id} ${'x'.repeat(size)}`, type: 'text'},
  ]}], tags: ['soak'], title, version});
}

// A dashboard as a shared wall screen shows it: a variable and a panel of
// two queries on the data source `datasource`, as the server sends it back
// (keys sorted, as the database keeps them).
export function sharedDashboardText(id, title, datasource, version = 0) {
  return JSON.stringify({
    id, tags: ['soak'], title,
    variables: [{includeAll: true, kind: 'custom', multi: true, name: 'job', options: 'plexora,other'}],
    version,
    widgets: [{
      data: {datasource, queries: [
        {expr: 'sum by (group) (rate(plexora_http_requests_total{job=~"$job"}[1m]))', legend: '{{group}}', refId: 'A'},
        {expr: 'process_resident_memory_bytes{job=~"$job"}', instant: true, refId: 'B'},
      ], source: 'prometheus'},
      id: 'soak-panel', layout: {h: 4, w: 6, x: 0, y: 0}, title: 'Requests ($job)', type: 'timeseries',
    }],
  });
}

// Percentile of a sorted array.
export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}
