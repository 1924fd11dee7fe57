// The warm browser: one long-lived headless Chromium that renders the jobs
// the phantomjs stand-in hands it over a Unix socket.
//
//   node browser.js <socket> <server-pid> <server-start-time>
//
// The stand-in starts it on first use; from then on every render of that
// server goes to it. It ends when the server is gone, after ten idle
// minutes, or when its Chromium dies or stops answering; the next render
// then starts a new one.
//
// One job per connection: a line of JSON {url, width, height, deny}, answered
// by one line of JSON, {ok: true, png: <base64>} or {ok: false, error,
// denied}; or {ok: false, invalid: true, error} for a job it does not take
// (the url, the size, or the render's own PLEXORA_RENDER_DENY, `deny`, when
// it is sent: plexora-render sends its jobs unchecked, and leaves the words
// for what is wrong to the stand-in). The screenshot is always exactly the
// size asked for.
// A connection that closes before its answer (the stand-in was killed at
// the time limit) ends its job. Each job runs in a browser context of its
// own, disposed afterwards, so no cookie, cache entry or storage passes
// from one render to the next.
//
// Every connection the page makes goes through a proxy of this process,
// which resolves the name itself, refuses the denied addresses
// (PLEXORA_RENDER_DENY) and connects to the very address it checked, so a
// name that resolves differently a moment later gains nothing. Loopback is
// proxied too; UDP (WebRTC) is kept off, and QUIC is disabled.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {cropPng, parseDenyList, readPng, resolveChecked, processGroup, serverAlive} = require('./lib.js');

const PAGE_LOAD_MS = 5000;
// A browser-level command that takes longer than this means a hung browser
// (a busy machine can take seconds for one).
const BROWSER_COMMAND_MS = 8000;
const IDLE_EXIT_MS = 10 * 60 * 1000;
const PROFILE_PREFIX = 'plexora-chromium-profile-';
const MAX_CAPTURED_OUTPUT = 16 * 1024;
// Timings of each render's steps in the browser's log, for benchmarks.
const TRACE = process.env.PLEXORA_RENDER_TRACE === '1';

const [socketPath, serverPidText, serverStart] = process.argv.slice(2);
const serverPid = Number(serverPidText);
let deny;
let memoryLimit;
try {
  deny = parseDenyList(process.env.PLEXORA_RENDER_DENY);
  memoryLimit = parseMemoryLimit(process.env.PLEXORA_RENDER_MEMORY);
} catch (err) {
  process.stderr.write(`browser.js: ${err.message}\n`);
  process.exit(2);
}

// PLEXORA_RENDER_MEMORY: the data (heap) bytes each Chromium process may
// hold, digits with an optional K, M or G; 0 for no limit; 1G when unset or
// empty. A page that allocates past it finds its allocations refused, or
// its renderer ends, which fails its render and replaces its browser.
function parseMemoryLimit(text) {
  if (text === undefined || text === '') return 1 << 30;
  const m = /^(\d{1,12})([KMG]?)$/.exec(text);
  if (!m) throw new Error(`PLEXORA_RENDER_MEMORY: not a byte count (digits with an optional K, M or G): ${text}`);
  const bytes = Number(m[1]) * {'': 1, K: 1 << 10, M: 1 << 20, G: 1 << 30}[m[2]];
  if (bytes !== 0 && bytes < 256 << 20) throw new Error(`PLEXORA_RENDER_MEMORY: below the 256M Chromium needs to start: ${text}`);
  return bytes;
}

// Chromium under the memory limit: every process it starts inherits it.
// Without prlimit (util-linux) the limit cannot be set, and that is said.
function limitedCommand(file, args) {
  if (!memoryLimit) return [file, args];
  for (const dir of ['/usr/bin', '/bin']) {
    const prlimit = path.join(dir, 'prlimit');
    if (fs.existsSync(prlimit)) return [prlimit, [`--data=${memoryLimit}`, '--', file, ...args]];
  }
  if (!limitedCommand.warned) {
    process.stderr.write('browser.js: no prlimit found; Chromium runs without PLEXORA_RENDER_MEMORY\n');
    limitedCommand.warned = true;
  }
  return [file, args];
}

// The Chromium processes; more than one once renders come several at a
// time, since each browser composites its pages on threads of its own.
const MAX_BROWSERS = Math.min(2, Math.max(1, Math.floor(os.cpus().length / 4)));
const browsers = [];
let launching = 0;
let bin = null;
let sandbox = true;
let fallbackProxy = null;
let shuttingDown = false;
let lastJob = Date.now();
let jobsRunning = 0;
let listener = null;
let socketLinked = false;

async function shutdown(code) {
  if (shuttingDown) return;
  shuttingDown = true;
  const mine = [socketLinked ? socketPath : null, `${socketPath}.pid`];
  // A browser that ends in good order leaves no log; one that fails leaves
  // it for the next render to quote.
  if (code === 0) mine.push(`${socketPath}.log`);
  for (const name of mine) {
    if (!name) continue;
    // Only our own files: a newer browser may already have taken the names.
    try {
      let own = true;
      if (name === socketPath) own = fs.statSync(name).ino === listener.ino;
      if (name.endsWith('.pid')) own = Number(fs.readFileSync(name, 'utf8')) === process.pid;
      if (own) fs.rmSync(name, {recursive: true, force: true});
    } catch {
      // gone already
    }
  }
  await Promise.all(browsers.map((b) => b.close()));
  // Chromium's helpers are in this process's group (the stand-in started it
  // as a group of its own); none of them outlives the browser.
  if (processGroup(process.pid) === process.pid) {
    process.on('SIGTERM', () => {});
    try {
      process.kill(-process.pid, 'SIGTERM');
    } catch {
      // nobody left
    }
  }
  for (const b of browsers) b.removeProfile();
  if (process.env.PLEXORA_BROWSER_TMP) {
    fs.rmSync(process.env.PLEXORA_BROWSER_TMP, {recursive: true, force: true, maxRetries: 3});
  }
  process.exit(code);
}

function findChromium() {
  const configured = process.env.PLEXORA_CHROMIUM;
  if (configured) return configured;
  const dirs = (process.env.PATH || '/usr/local/bin:/usr/bin:/bin').split(':').filter(Boolean);
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// ---- One Chromium, spoken to over --remote-debugging-pipe (JSON, NUL-ended).

class Browser {
  constructor() {
    this.child = null;
    this.profile = null;
    this.output = '';     // the last of its output, for the error of a failed start
    this.nextId = 1;
    this.pending = new Map();   // id -> {resolve, reject, timer, method}
    this.sessions = new Map();  // sessionId -> event handler
    this.spares = [];           // promises of pages made ready ahead
    this.jobs = 0;
    this.dead = false;
  }

  send(method, params = {}, sessionId, timeoutMs = BROWSER_COMMAND_MS) {
    return new Promise((resolve, reject) => {
      if (this.dead || !this.child || shuttingDown) return reject(new Error('the browser is gone'));
      const id = this.nextId++;
      const msg = {id, method, params};
      if (sessionId) msg.sessionId = sessionId;
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method} got no answer in ${timeoutMs} ms`));
        // A browser that does not answer a browser-level command is hung;
        // page-level commands may wait on a slow page.
        if (!sessionId) this.fail(`${method} got no answer: the browser hangs`);
      }, timeoutMs);
      this.pending.set(id, {resolve, reject, timer, method});
      this.child.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  onMessage(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      clearTimeout(p.timer);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result || {});
      return;
    }
    const handler = msg.sessionId && this.sessions.get(msg.sessionId);
    if (handler) handler(msg.method, msg.params || {});
  }

  // Starts Chromium and resolves once it answers; rejects with its output
  // when it ends first.
  launch(proxyPort, sandboxed) {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), `${PROFILE_PREFIX}${process.pid}-`));
    const args = [
      '--headless',
      '--remote-debugging-pipe',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-extensions',
      '--disable-breakpad',
      '--disable-dev-shm-usage',
      '--hide-scrollbars',
      '--mute-audio',
      // Pages side by side are each in a window of their own; none of them
      // may be slowed as a window in the background would be.
      '--disable-renderer-backgrounding',
      '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows',
      '--force-webrtc-ip-handling-policy=disable_non_proxied_udp',
      `--proxy-server=http://127.0.0.1:${proxyPort}`,
      // "<-loopback>" takes loopback out of the implicit bypass: every
      // connection, local ones included, goes through the check.
      '--proxy-bypass-list=<-loopback>',
      `--user-data-dir=${this.profile}`,
    ];
    if (!sandboxed) args.push('--no-sandbox');
    args.push('about:blank');
    const [file, argv] = limitedCommand(bin, args);
    const child = childProcess.spawn(file, argv, {
      stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'],
      env: {...process.env, HOME: this.profile},
    });
    this.child = child;
    const keep = (b) => {
      this.output = (this.output + b.toString('utf8')).slice(-MAX_CAPTURED_OUTPUT);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    let buffered = '';
    child.stdio[4].on('data', (b) => {
      buffered += b.toString('utf8');
      let cut;
      while ((cut = buffered.indexOf('\0')) >= 0) {
        const text = buffered.slice(0, cut);
        buffered = buffered.slice(cut + 1);
        this.onMessage(text);
      }
    });
    child.stdio[3].on('error', () => {});
    return new Promise((resolve, reject) => {
      let started = false;
      child.on('error', (err) => reject(err));
      child.on('exit', (code, signal) => {
        this.dead = true;
        for (const p of this.pending.values()) {
          clearTimeout(p.timer);
          p.reject(new Error('the browser ended'));
        }
        this.pending.clear();
        if (!started) {
          this.removeProfile();
          reject(new Error(`Chromium ${signal ? `was killed (${signal})` : `exited with ${code}`}` +
                           `\n${this.output.trimEnd()}`));
        } else {
          this.fail(`Chromium ${signal ? `was killed (${signal})` : `exited with ${code}`}`);
        }
      });
      this.send('Browser.getVersion', {}, undefined, 20000).then(() => {
        started = true;
        resolve();
      }, () => {});
    });
  }

  // Out of service: its renders fail, the next ones go to another browser
  // or a new one.
  fail(why) {
    if (!shuttingDown) process.stderr.write(`browser.js: ${why}\n`);
    this.dead = true;
    const at = browsers.indexOf(this);
    if (at >= 0) browsers.splice(at, 1);
    if (this.child && this.child.exitCode === null) this.child.kill('SIGKILL');
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error('the browser ended'));
    }
    this.pending.clear();
    this.removeProfile();
  }

  async close() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    // Asked first, so it clears its own temporary files; killed if it does
    // not go within a second.
    const gone = new Promise((r) => child.once('exit', r));
    try {
      child.stdio[3].write(JSON.stringify({id: this.nextId++, method: 'Browser.close'}) + '\0');
    } catch {
      // the pipe is gone
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 1000);
    await gone;
    clearTimeout(timer);
  }

  removeProfile() {
    if (!this.profile) return;
    try {
      fs.rmSync(this.profile, {recursive: true, force: true, maxRetries: 5, retryDelay: 50});
      this.profile = null;
    } catch {
      // the stand-in sweeps what is left once it is old
    }
  }
}

// A new browser in service; Chromium's sandbox needs user namespaces or its
// setuid helper, and where the kernel allows neither, Chromium refuses to
// start and runs without it rather than not at all.
async function startBrowser() {
  launching++;
  try {
    const b = new Browser();
    try {
      await b.launch(fallbackProxy.address().port, sandbox);
    } catch (err) {
      if (!sandbox || !/sandbox/i.test(err.message)) throw err;
      process.stderr.write('browser.js: Chromium has no usable sandbox here; running it without\n');
      sandbox = false;
      await b.launch(fallbackProxy.address().port, false);
    }
    if (shuttingDown) {
      await b.close();
      throw new Error('shutting down');
    }
    browsers.push(b);
    topUpSpares();
    return b;
  } finally {
    launching--;
  }
}

// The browser for the next render: the least busy one; another is started
// beside it when every one is busy.
let firstBrowser = null;
async function pickBrowser() {
  if (!browsers.length) {
    if (!firstBrowser) firstBrowser = startBrowser().finally(() => (firstBrowser = null));
    await firstBrowser;
  }
  if (!browsers.length) throw new Error('no browser');
  let best = browsers[0];
  for (const b of browsers) if (b.jobs < best.jobs || (b.jobs === best.jobs && b.spares.length > best.spares.length)) best = b;
  if (best.jobs >= 1 && browsers.length + launching < MAX_BROWSERS) {
    startBrowser().catch((err) => process.stderr.write(`browser.js: ${err.message}\n`));
  }
  return best;
}

// ---- The proxy between the pages and the network.

// A proxy whose refusals are reported to `onDeny(host, address)`.
function makeProxy(onDeny) {
  const server = http.createServer((req, res) => {
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400, {'Content-Type': 'text/plain'}).end('absolute URL expected\n');
      return;
    }
    if (target.protocol !== 'http:') {
      res.writeHead(400, {'Content-Type': 'text/plain'}).end('http only\n');
      return;
    }
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) {
      if (!/^(proxy-connection|proxy-authorization|connection|keep-alive)$/i.test(k)) headers[k] = v;
    }
    const host = target.hostname;
    resolveChecked(deny, host).then((peer) => {
      const up = http.request({
        host: peer.address,
        family: peer.family,
        port: target.port || 80,
        method: req.method,
        path: target.pathname + target.search,
        headers,
        setHost: false,
        agent: false,
      }, (upRes) => {
        const raw = [];
        for (let i = 0; i < upRes.rawHeaders.length; i += 2) {
          if (/^(connection|keep-alive|transfer-encoding)$/i.test(upRes.rawHeaders[i])) continue;
          raw.push(upRes.rawHeaders[i], upRes.rawHeaders[i + 1]);
        }
        res.writeHead(upRes.statusCode, upRes.statusMessage, raw);
        upRes.pipe(res);
      });
      up.on('error', (err) => {
        if (res.headersSent) res.destroy();
        else res.writeHead(502, {'Content-Type': 'text/plain'}).end(`${err.message}\n`);
      });
      req.pipe(up);
    }, (err) => {
      if (!err.denied) {
        res.writeHead(502, {'Content-Type': 'text/plain'}).end(`${err.message}\n`);
        return;
      }
      // No answer at all, rather than a page of the proxy's: the browser
      // sees the request fail, as it does for the tunnels.
      onDeny(host, err.denied);
      req.socket.destroy();
    });
  });
  server.on('connect', (req, client, head) => {
    const m = /^(?:\[([^\]]+)\]|([^:]+)):(\d+)$/.exec(req.url);
    if (!m) {
      client.end('HTTP/1.1 400 Bad Request\r\n\r\n');
      return;
    }
    const host = m[1] || m[2];
    client.on('error', () => {});
    resolveChecked(deny, host).then((peer) => {
      const up = net.connect({host: peer.address, family: peer.family, port: Number(m[3])});
      up.on('connect', () => {
        client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        if (head.length) up.write(head);
        up.pipe(client);
        client.pipe(up);
      });
      up.on('error', () => client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'));
      client.on('close', () => up.destroy());
    }, (err) => {
      if (err.denied) onDeny(host, err.denied);
      client.end(`HTTP/1.1 ${err.denied ? '403 Forbidden' : '502 Bad Gateway'}\r\n\r\n`);
    });
  });
  server.on('clientError', (err, sock) => sock.destroy());
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- Pages: each render gets a page of its own in a browser context of
// its own. A few are made ready ahead (context, proxy, page, session), so a
// render waits only for its page to load; each is used once and disposed.

let recentPeak = {count: 1, at: Date.now()};

// As many spares as renders ran at once lately, within [2, 8]; two when
// quiet for a minute, so one is ready while the other is being made.
function sparesWanted() {
  if (Date.now() - recentPeak.at > 60000) recentPeak = {count: jobsRunning, at: Date.now()};
  return Math.min(8, Math.max(2, recentPeak.count));
}

function noteRunning() {
  if (jobsRunning >= recentPeak.count) recentPeak = {count: jobsRunning, at: Date.now()};
}

async function preparePage(b, width, height) {
  const p = {browser: b, denied: [], contextId: null, sessionId: null, proxy: null, waiter: null,
             crashed: false};
  p.proxy = await makeProxy((host, address) => p.denied.push(`${host} (${address})`));
  try {
    ({browserContextId: p.contextId} = await b.send('Target.createBrowserContext', {
      disposeOnDetach: true,
      proxyServer: `http://127.0.0.1:${p.proxy.address().port}`,
      proxyBypassList: '<-loopback>',
    }));
    const {targetId} = await b.send('Target.createTarget',
                                  {url: 'about:blank', browserContextId: p.contextId, width, height, background: true});
    ({sessionId: p.sessionId} = await b.send('Target.attachToTarget', {targetId, flatten: true}));
    b.sessions.set(p.sessionId, (method) => {
      if (method === 'Page.loadEventFired' && p.waiter) p.waiter();
      if (method === 'Inspector.targetCrashed' || method === 'Inspector.detached') {
        p.crashed = true;
        if (p.waiter) p.waiter();  // no load event will come
      }
    });
    await pageCommand(p, 'Page.enable');
    await pageCommand(p, 'Inspector.enable').catch(() => {});
    await sizePage(p, width, height);
    return p;
  } catch (err) {
    disposePage(p);
    throw err;
  }
}

function pageCommand(p, method, params) {
  return p.browser.send(method, params, p.sessionId, PAGE_LOAD_MS + 2000);
}

async function sizePage(p, width, height) {
  if (p.width === width && p.height === height) return;
  await pageCommand(p, 'Emulation.setDeviceMetricsOverride',
                    {width, height, deviceScaleFactor: 1, mobile: false});
  await pageCommand(p, 'Emulation.setScrollbarsHidden', {hidden: true}).catch(() => {});
  p.width = width;
  p.height = height;
}

function disposePage(p) {
  if (p.disposed) return;
  p.disposed = true;
  if (p.sessionId) p.browser.sessions.delete(p.sessionId);
  if (p.contextId && !p.browser.dead) {
    p.browser.send('Target.disposeBrowserContext', {browserContextId: p.contextId}).catch(() => {});
  }
  if (p.proxy) {
    p.proxy.closeAllConnections?.();
    p.proxy.close();
  }
}

// Spares are promises of pages, so a render takes a page still in the
// making rather than make yet another beside it. They are spread over the
// browsers.
function topUpSpares() {
  if (shuttingDown || !browsers.length) return;
  const each = Math.ceil(sparesWanted() / browsers.length);
  for (const b of browsers) {
    while (b.spares.length < each) {
      const made = preparePage(b, 100, 100);
      made.catch(() => {});
      b.spares.push(made);
    }
  }
}

async function takePage(b, width, height) {
  for (;;) {
    const next = b.spares.shift();
    if (!next) break;
    const p = await next.catch(() => null);
    if (!p) continue;
    if (!p.crashed) {
      await sizePage(p, width, height);
      return p;
    }
    disposePage(p);
  }
  return preparePage(b, width, height);
}

async function render(job, conn) {
  const width = Number(job.width);
  const height = Number(job.height);
  let p = null;
  let aborted = false;
  const t0 = Date.now();
  const marks = [];
  const mark = TRACE ? (what) => marks.push(`${what} ${Date.now() - t0}`) : () => {};
  const onClose = () => {
    aborted = true;
    if (p) disposePage(p);
  };
  conn.on('close', onClose);
  let b = null;
  try {
    await setUp;
    b = await pickBrowser();
    b.jobs++;
    p = await takePage(b, width, height);
    mark('page');
    if (aborted) throw new Error('cancelled');
    const loadEvent = new Promise((resolve) => (p.waiter = resolve));
    const nav = await pageCommand(p, 'Page.navigate', {url: job.url});
    mark('navigated');
    if (nav.errorText && p.denied.length) {
      const err = new Error(`refused: ${p.denied[0]} is a denied address (PLEXORA_RENDER_DENY)`);
      err.denied = p.denied;
      throw err;
    }
    // What has loaded after the page's time is what is shown, as PhantomJS
    // would have it.
    const loadStarted = Date.now();
    let timer;
    await Promise.race([loadEvent, new Promise((r) => (timer = setTimeout(r, PAGE_LOAD_MS)))]);
    clearTimeout(timer);
    mark('loaded');
    // A page that draws after its load (the app's shared dashboards) marks
    // <html data-render-pending> until it is done; it is waited for within
    // the same page time.
    for (;;) {
      if (aborted || Date.now() - loadStarted >= PAGE_LOAD_MS) break;
      const pending = await pageCommand(p, 'Runtime.evaluate', {
        expression: "document.documentElement.hasAttribute('data-render-pending')",
        returnByValue: true,
      }).catch(() => null);
      if (!pending?.result?.value) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    mark('drawn');
    if (aborted) throw new Error('cancelled');
    if (p.crashed) throw new Error(crashText);
    const shot = await pageCommand(p, 'Page.captureScreenshot', {
      format: 'png',
      clip: {x: 0, y: 0, width, height, scale: 1},
      captureBeyondViewport: false,
    });
    mark('shot');
    if (p.crashed) throw new Error(crashText);
    return {ok: true, png: exactly(shot.data, width, height), denied: p.denied};
  } catch (err) {
    // A command that failed because the page's process ended says so.
    if (p && p.crashed && err.message !== crashText) throw new Error(crashText);
    throw err;
  } finally {
    if (TRACE) process.stderr.write(`browser.js: ${job.url}: ${marks.join(', ')}\n`);
    conn.off('close', onClose);
    if (b) b.jobs--;
    // A page that ended its renderer may have left its browser short of
    // memory or in a state nobody knows: the browser goes, and the next
    // render starts another.
    if (b && p && p.crashed) retire(b, `a page ended its renderer (${job.url})`);
    if (p) disposePage(p);
    // New spares are made once the renders of a burst are done, not while
    // they compete with them for the browser.
    setImmediate(() => jobsRunning === 0 && topUpSpares());
  }
}

const crashText = 'the page crashed or ran out of memory (PLEXORA_RENDER_MEMORY)';

// The screenshot (base64) at width x height: a larger one is cropped to its
// top left; a smaller one is left for the client to refuse.
function exactly(data, width, height) {
  const png = Buffer.from(data, 'base64');
  const got = readPng(png);
  if (got.width < width || got.height < height || (got.width === width && got.height === height)) return data;
  return cropPng(png, width, height).toString('base64');
}

// Why a job is not taken, or null: render.js's rules for the url and the
// size, and the deny list's syntax.
function refusal(job) {
  let url = null;
  try {
    url = new URL(job.url);
  } catch {
    // not a URL at all
  }
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return 'url must be an http or https URL';
  for (const side of [job.width, job.height]) {
    if (!Number.isInteger(side) || side < 1 || side > 10000) return 'the size must be 1 to 10000 pixels a side';
  }
  if ('deny' in job) {
    try {
      parseDenyList(job.deny ?? undefined);
    } catch (err) {
      return err.message;
    }
  }
  return null;
}

// Takes `b` out of service: no new render goes to it, its spare pages go,
// and it is closed once the renders still on it are done.
function retire(b, why) {
  const at = browsers.indexOf(b);
  if (at < 0) return;
  browsers.splice(at, 1);
  process.stderr.write(`browser.js: ${why}; replacing the browser\n`);
  for (const spare of b.spares.splice(0)) spare.then(disposePage, () => {});
  const closeWhenIdle = () => {
    if (b.jobs > 0 && !b.dead) {
      setTimeout(closeWhenIdle, 200);
      return;
    }
    b.close().finally(() => b.removeProfile());
  };
  closeWhenIdle();
}

function serve(conn) {
  let line = '';
  conn.setEncoding('utf8');
  conn.on('error', () => {});
  const onData = (chunk) => {
    line += chunk;
    const cut = line.indexOf('\n');
    if (cut < 0) {
      if (line.length > 1 << 20) conn.destroy();
      return;
    }
    conn.off('data', onData);
    let job;
    try {
      job = JSON.parse(line.slice(0, cut));
    } catch {
      conn.end(JSON.stringify({ok: false, error: 'bad job'}) + '\n');
      return;
    }
    if (job.ping) {
      conn.end(JSON.stringify({ok: true, pid: process.pid}) + '\n');
      return;
    }
    const refused = refusal(job);
    if (refused) {
      conn.end(JSON.stringify({ok: false, invalid: true, error: refused}) + '\n');
      return;
    }
    jobsRunning++;
    noteRunning();
    lastJob = Date.now();
    render(job, conn).then(
        (answer) => conn.end(JSON.stringify(answer) + '\n'),
        (err) => conn.end(JSON.stringify({ok: false, error: err.message, denied: err.denied}) + '\n'))
        .finally(() => {
          jobsRunning--;
          lastJob = Date.now();
        });
  };
  conn.on('data', onData);
}

// Jobs may come in as soon as the socket is ours; they wait for this.
let setUpDone;
const setUp = new Promise((resolve) => (setUpDone = resolve));

async function main() {
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => shutdown(0));
  process.on('uncaughtException', (err) => {
    process.stderr.write(`browser.js: ${err.stack || err}\n`);
    if (shuttingDown) process.exit(1);
    shutdown(1);
  });
  // The stand-in that started this process bound the socket (it may live
  // where this unprivileged process cannot reach) and hands over the
  // listening socket itself.
  listener = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 5000);
    process.on('message', (msg, handle) => {
      if (msg !== 'listener' || !handle) return;
      clearTimeout(timer);
      resolve(handle);
    });
  });
  if (!listener) return shutdown(1);
  try {
    listener.ino = fs.statSync(socketPath).ino;
    socketLinked = true;
  } catch {
    // out of this account's reach: the stand-in clears the name once it is dead
  }
  listener.on('connection', serve);
  process.disconnect?.();

  bin = findChromium();
  if (!bin) {
    process.stderr.write('browser.js: no Chromium found (set PLEXORA_CHROMIUM or put chromium on PATH)\n');
    return shutdown(1);
  }
  fallbackProxy = await makeProxy(() => {});
  sandbox = process.getuid() !== 0;
  setUpDone();
  try {
    await pickBrowser();
  } catch (err) {
    process.stderr.write(`browser.js: ${err.message}\n`);
    return shutdown(1);
  }

  setInterval(() => {
    if (!serverAlive(serverPid, serverStart)) shutdown(0);
    if (jobsRunning === 0 && Date.now() - lastJob > IDLE_EXIT_MS) shutdown(0);
  }, 500).unref();
}

main().catch((err) => {
  process.stderr.write(`browser.js: ${err.stack || err}\n`);
  shutdown(1);
});
