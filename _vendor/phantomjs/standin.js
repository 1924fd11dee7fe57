#!/usr/bin/env node
// A stand-in for the PhantomJS executable, on Debian's headless Chromium.
//
//   phantomjs <script> [arguments...]
//
// (the phantomjs launcher beside this file runs it, or runs plexora-render,
// which comes back here for all but a warm browser's plain renders).
//
// Runs <script> the way PhantomJS does: the script sees its arguments as
// phantom.args (the script's own path first) and ends the run with
// phantom.exit(code). Instead of PhantomJS's WebPage module it gets one call,
//
//   await phantom.render({url, width, height, png})
//
// which loads the page at exactly width x height CSS pixels and writes the
// screenshot as a PNG of exactly that size to `png`. It rejects with an
// Error whose message says what went wrong.
//
// The page is loaded by the server's warm browser (browser.js beside this
// file): one long-lived headless Chromium per server process, found through
// its socket under data/render and started by the first render that finds
// none. Each render gets a browser context of its own; the browser refuses
// the addresses of PLEXORA_RENDER_DENY; it runs as PLEXORA_RENDER_USER when
// the server is root. A browser that died is replaced by the next render,
// one that stops answering is killed and replaced. This process only
// writes the image, so the renderer's time limit (a SIGKILL to this
// process's group) still ends the render: the browser drops a job whose
// connection closes.
//
// Chromium is the setting PLEXORA_CHROMIUM, or else the first of chromium,
// chromium-browser, google-chrome on PATH.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {parseDenyList, processGroup, readPng, startTime} = require('./lib.js');

// How long the browser may spend loading before it takes the screenshot of
// what it has, and how much longer this process waits for it. Together
// they stay under the renderer's 10-second limit.
const PAGE_LOAD_MS = 5000;
const EXIT_GRACE_MS = 3500;
// Profile directories left by browsers that were killed outright.
const PROFILE_PREFIX = 'plexora-chromium-profile-';
const STALE_PROFILE_MS = 10 * 60 * 1000;
// A browser that does not answer a ping in this time is hung, and replaced.
const PING_MS = 1500;
// When plexora-render handed this render over, the time it started it: the
// deadline counts from there. Not passed on to the browser.
const HANDED_OVER_AT = Number(process.env.PLEXORA_RENDER_STARTED_MS) || 0;
delete process.env.PLEXORA_RENDER_STARTED_MS;

function sweepStaleProfiles() {
  const tmp = os.tmpdir();
  let names = [];
  try {
    names = fs.readdirSync(tmp);
  } catch {
    return;
  }
  const now = Date.now();
  const uid = process.getuid ? process.getuid() : -1;
  for (const name of names) {
    if (!name.startsWith(PROFILE_PREFIX)) continue;
    // A warm browser names its profile after its pid; a live one keeps it
    // however old it is.
    const owner = /^\d+(?=-)/.exec(name.slice(PROFILE_PREFIX.length));
    if (owner && fs.existsSync(`/proc/${owner[0]}`)) continue;
    const full = path.join(tmp, name);
    try {
      const st = fs.lstatSync(full);
      if (!st.isDirectory() || st.uid !== uid || now - st.mtimeMs < STALE_PROFILE_MS) continue;
      fs.rmSync(full, {recursive: true, force: true});
    } catch {
      // another run got there first
    }
  }
}

// Images nobody asked for in PLEXORA_RENDER_KEEP_DAYS (30; 0 keeps them
// for ever) are removed, at most once an hour, so the image directory does
// not grow without end. The server marks an image as asked for (its access
// time) on every request for its URL, whether or not the render succeeded.
const SWEEP_EVERY_MS = 60 * 60 * 1000;
const STALE_TEMP_MS = 60 * 60 * 1000;

function keepMs() {
  const text = process.env.PLEXORA_RENDER_KEEP_DAYS;
  if (text === undefined || text.trim() === '') return 30 * 86400 * 1000;
  if (!/^\d+(\.\d+)?$/.test(text.trim())) {
    throw new Error(`PLEXORA_RENDER_KEEP_DAYS must be a number of days, not "${text}"`);
  }
  return Number(text) * 86400 * 1000;
}

function sweepImages(dir) {
  const keep = keepMs();
  if (keep === 0) return;
  const marker = path.join(dir, '.swept');
  const now = Date.now();
  try {
    if (now - fs.statSync(marker).mtimeMs < SWEEP_EVERY_MS) return;
  } catch {
    // never swept
  }
  // Marked first, so the renders that come meanwhile leave it to this one.
  fs.writeFileSync(marker, '');
  for (const name of fs.readdirSync(dir)) {
    const image = /^[0-9a-f]{32}\.png$/.test(name);
    const temp = /^[0-9a-f]{32}\.png\.tmp-/.test(name);
    if (!image && !temp) continue;
    const full = path.join(dir, name);
    try {
      const st = fs.lstatSync(full);
      if (!st.isFile()) continue;
      const last = Math.max(st.atimeMs, st.mtimeMs);
      if (now - last > (image ? keep : Math.max(keep, STALE_TEMP_MS))) fs.unlinkSync(full);
    } catch {
      // removed meanwhile
    }
  }
}

// ---- The render: a job for the warm browser.

// The render directory: the warm browser's socket and pid file. The
// server runs from the repository root, where data/ stands.
function renderDir() {
  return path.resolve(process.env.PLEXORA_RENDER_DIR || 'data/render');
}

// The unprivileged account the browser runs as when the server is root.
function browserAccount() {
  const name = process.env.PLEXORA_RENDER_USER || 'nobody';
  const id = (flag) => Number(childProcess.execFileSync('id', [flag, name], {encoding: 'utf8'}).trim());
  try {
    return {name, uid: id('-u'), gid: id('-g')};
  } catch {
    throw new Error(`PLEXORA_RENDER_USER: no user "${name}" to run the browser as`);
  }
}

// The socket, connected; or null with the reason (`code`).
function connect(socketPath) {
  return new Promise((resolve) => {
    const sock = net.connect(socketPath);
    sock.once('connect', () => resolve({sock}));
    sock.once('error', (err) => resolve({sock: null, code: err.code}));
  });
}

// Binds the browser's socket under its own name and links it into place,
// which fails when another stand-in got there first: one browser per
// server, however many renders start at once. The server answers "retry"
// to whatever connects in the moment before the browser takes over.
async function claimSocket(socketPath) {
  const own = `${socketPath}.${process.pid}`;
  fs.rmSync(own, {force: true});
  const server = net.createServer((conn) => {
    conn.on('error', () => {});
    conn.end('{"retry":true}\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(own, resolve);
  });
  try {
    fs.linkSync(own, socketPath);
  } catch (err) {
    server.close();
    if (err.code === 'EEXIST') return null;
    throw err;
  }
  fs.rmSync(own, {force: true});
  return server;
}

// The temporary directory, when every directory on its way lets others
// through; else /tmp.
function reachableTmp() {
  let dir = path.resolve(os.tmpdir());
  for (let at = dir; ; at = path.dirname(at)) {
    try {
      if (!(fs.statSync(at).mode & 0o001)) return '/tmp';
    } catch {
      return '/tmp';
    }
    if (at === '/') return dir;
  }
}

// Starts a warm browser for this server and hands it the listening socket.
// It runs in a session (and so a process group) of its own: the renderer
// kills this process's group when it is done, and the browser outlives
// that. When the server runs as root, the browser runs as an unprivileged
// account (PLEXORA_RENDER_USER, "nobody"), which needs no access to the
// server's directories: its socket comes ready-made, its output goes to
// the log opened here, and its profile lives in a temporary directory of
// its own.
async function startBrowser(dir, socketPath, serverPid, server) {
  const env = {...process.env};
  const options = {detached: true, env};
  if (process.getuid && process.getuid() === 0) {
    const account = browserAccount();
    options.uid = account.uid;
    options.gid = account.gid;
    const home = fs.mkdtempSync(path.join(reachableTmp(), 'plexora-browser-'));
    fs.chownSync(home, account.uid, account.gid);
    Object.assign(env, {TMPDIR: home, HOME: home, PLEXORA_BROWSER_TMP: home});
  }
  // The browser's own messages (a start that failed) go to a log beside
  // its socket, which the next failed render quotes.
  const log = fs.openSync(`${socketPath}.log`, 'w', 0o600);
  options.stdio = ['ignore', log, log, 'ipc'];
  const child = childProcess.spawn(process.execPath,
                                   [path.join(__dirname, 'browser.js'), socketPath, String(serverPid),
                                    startTime(serverPid)],
                                   options);
  fs.closeSync(log);
  fs.writeFileSync(`${socketPath}.pid`, `${child.pid}\n`);
  await new Promise((resolve) => {
    child.once('error', resolve);
    child.send('listener', server, {}, resolve);
  });
  server.close();
  child.disconnect?.();
  child.unref();
}

// Whatever browsers of servers long gone left behind (killed outright).
function sweepDeadBrowsers(dir) {
  sweepStaleProfiles();
  for (const name of fs.readdirSync(dir)) {
    const m = /^browser-(\d+)\.sock/.exec(name);
    if (m && !fs.existsSync(`/proc/${m[1]}`)) fs.rmSync(path.join(dir, name), {force: true});
  }
  const tmp = reachableTmp();
  for (const name of fs.readdirSync(tmp)) {
    if (!name.startsWith('plexora-browser-')) continue;
    try {
      const full = path.join(tmp, name);
      if (Date.now() - fs.statSync(full).mtimeMs > STALE_PROFILE_MS) {
        fs.rmSync(full, {recursive: true, force: true});
      }
    } catch {
      // gone meanwhile
    }
  }
}

// True when the browser at `socketPath` answers a ping within `ms`.
async function answers(socketPath, ms) {
  const got = await connect(socketPath);
  if (!got.sock) return false;
  const reply = await ask(got.sock, {ping: true}, Date.now() + ms);
  return Boolean(reply && reply.ok);
}

// A connection to this server's browser, started when there is none and
// started anew when the one there has stopped answering.
async function browserConnection(dir, socketPath, serverPid, deadline) {
  let checked = false;
  while (Date.now() < deadline) {
    const got = await connect(socketPath);
    if (got.sock) {
      if (checked) return got.sock;
      got.sock.destroy();
      checked = true;
      if (await answers(socketPath, PING_MS)) continue;
      killBrowser(socketPath);
      continue;
    }
    if (got.code === 'ECONNREFUSED') {
      fs.rmSync(socketPath, {force: true});  // its browser died
    } else if (got.code !== 'ENOENT') {
      throw new Error(`cannot reach the browser at ${socketPath}: ${got.code}`);
    }
    sweepDeadBrowsers(dir);
    const server = await claimSocket(socketPath);
    if (server) {
      await startBrowser(dir, socketPath, serverPid, server);
      checked = true;  // a browser just started answers once it is up
    } else {
      await new Promise((r) => setTimeout(r, 10));
    }
  }
  return null;
}

// Sends `job` on `sock` and resolves with the answer, or null when the
// connection ends without one or `deadline` passes.
function ask(sock, job, deadline) {
  return new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(() => {
      sock.destroy();
      resolve(null);
    }, Math.max(0, deadline - Date.now()));
    sock.setEncoding('utf8');
    sock.on('data', (c) => (text += c));
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      try {
        resolve(JSON.parse(text));
      } catch {
        resolve({ok: false, error: 'the browser ended the job without an answer'});
      }
    });
    sock.write(JSON.stringify(job) + '\n');
  });
}

function readBrowserLog(socketPath) {
  try {
    return fs.readFileSync(`${socketPath}.log`, 'utf8').slice(-4096).trimEnd();
  } catch {
    return '';
  }
}

// Ends a browser that took a job and never answered: the whole group, so
// its Chromium goes too. The next render starts a new one.
function killBrowser(socketPath) {
  try {
    const pid = Number(fs.readFileSync(`${socketPath}.pid`, 'utf8'));
    if (pid > 1 && processGroup(pid) === pid) process.kill(-pid, 'SIGKILL');
  } catch {
    // gone already
  }
  for (const name of [socketPath, `${socketPath}.pid`]) {
    try {
      fs.unlinkSync(name);
    } catch {
      // gone already
    }
  }
}

async function render({url, width, height, png}) {
  parseDenyList(process.env.PLEXORA_RENDER_DENY);  // a bad setting fails here, plainly
  const now = Date.now();
  const started = HANDED_OVER_AT <= now && now - HANDED_OVER_AT < PAGE_LOAD_MS ? HANDED_OVER_AT : now;
  const deadline = started + PAGE_LOAD_MS + EXIT_GRACE_MS;
  const dir = renderDir();
  fs.mkdirSync(dir, {recursive: true, mode: 0o700});
  // One browser per server process: renders of one server share it, and
  // it goes when the server goes.
  const serverPid = process.ppid;
  const socketPath = path.join(dir, `browser-${serverPid}.sock`);

  let answer = null;
  for (let attempt = 0; attempt < 20 && Date.now() < deadline; attempt++) {
    const sock = await browserConnection(dir, socketPath, serverPid, deadline);
    if (!sock) break;
    answer = await ask(sock, {url, width, height}, deadline);
    if (!answer || !answer.retry) break;
    answer = null;
  }
  if (!answer) {
    killBrowser(socketPath);
    throw new Error('the browser did not answer in time; it is replaced on the next render');
  }
  if (!answer.ok) {
    const log = /browser|Chromium/.test(answer.error) ? `\n${readBrowserLog(socketPath)}` : '';
    throw new Error(`${answer.error}${log}`);
  }
  // The browser crops a larger screenshot to the size asked for.
  const data = Buffer.from(answer.png, 'base64');
  const got = readPng(data);
  if (got.width !== width || got.height !== height) {
    throw new Error(`the screenshot is ${got.width}x${got.height}, not ${width}x${height}`);
  }
  fs.writeFileSync(png, data);
  sweepImages(path.dirname(png));
}

function main() {
  const [script, ...args] = process.argv.slice(2);
  if (!script) {
    process.stderr.write('usage: phantomjs <script> [arguments...]\n');
    process.exit(2);
  }
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(sig, () => {
      process.exit(128 + os.constants.signals[sig]);
    });
  }
  globalThis.phantom = {
    args: [script, ...args],
    render,
    exit: (code = 0) => process.exit(code),
  };
  require(path.resolve(script));
}

main();
