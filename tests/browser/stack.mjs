// The live stack for the browser tests: the document server on a fresh
// temporary directory and the web server against it, each on a free
// loopback port. startStack() answers once both accept connections; stop()
// ends both children by their PIDs and removes the directory. The children
// are also killed if the test process exits without calling stop().
//
// Executables come from DOCSERVER_BIN and PLEXORA_BIN (CTest sets them),
// else from build/ of the source tree; the web server runs from
// PLEXORA_SOURCE_DIR, where public/ and views/ stand. With
// PLEXORA_TEST_SERVER=rethinkdb a real RethinkDB (PLEXORA_TEST_RETHINKDB,
// else rethinkdb on PATH) stands in for the document server; a suite without
// one is skipped, with the reason.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {mkdtemp, rm} from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {endsWithThisProcess, realServerBinary, skipWithoutRealServer} from '../node/docserver_helper.mjs';

const kSourceDir =
    process.env.PLEXORA_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const kDocserverBin = process.env.DOCSERVER_BIN ?? path.join(kSourceDir, 'build/docserver');
const kPlexoraBin = process.env.PLEXORA_BIN ?? path.join(kSourceDir, 'build/plexora');
const kSessionKey = 'browser-tests-session-signing-key-0123456789';
const kStartTimeoutMs = 30000;
const kStopTimeoutMs = 5000;
const kLogLimit = 64 * 1024;
const kRealServer = process.env.PLEXORA_TEST_SERVER === 'rethinkdb';
if (kRealServer) skipWithoutRealServer();

// The Chromium to drive: PLEXORA_CHROMIUM, else the first chromium on PATH.
export function findChromium() {
  const named = process.env.PLEXORA_CHROMIUM;
  if (named) return named;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here; keep looking
      }
    }
  }
  throw new Error('no Chromium found: install Debian\'s chromium or set PLEXORA_CHROMIUM');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({port, host: '127.0.0.1'});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// True when process `pid` itself holds a socket listening on TCP `port`.
// Other suites run at the same time on free ports of their own, so a port
// that answers may belong to another process that took it first (which then
// answers in some other protocol, or as another web server).
function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      // sl local_address rem_address st ... inode: the port is the hex after
      // the last ':' of the local address; state 0A is LISTEN.
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;
      if (parseInt(f[1].slice(f[1].lastIndexOf(':') + 1), 16) === port) inodes.add(`socket:[${f[9]}]`);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false;  // closed while we looked
    }
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Child {
  constructor(name, bin, args, options) {
    this.name = name;
    this.output = '';
    this.exit = null;
    this.process = spawn(bin, args, {...options, stdio: ['ignore', 'pipe', 'pipe']});
    this.pid = this.process.pid;
    // Read the pipes to the end: a child blocked on a full pipe would hang.
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString()).slice(-kLogLimit);
    };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
    this.exited = new Promise((resolve) => {
      this.process.once('error', (err) => {
        this.exit = `failed to start: ${err.message}`;
        resolve();
      });
      this.process.once('exit', (code, signal) => {
        this.exit = signal ? `killed by ${signal}` : `exited with status ${code}`;
        resolve();
      });
    });
    // However the test process ends, the child ends with it.
    endsWithThisProcess(this.process);
  }

  describe() {
    return `${this.name} (pid ${this.pid}) ${this.exit ?? 'running'}; its output:\n${this.output}`;
  }

  async waitForPort(port) {
    const deadline = Date.now() + kStartTimeoutMs;
    while (Date.now() < deadline) {
      if (this.exit !== null) throw new Error(`${this.name} ended before it listened: ${this.describe()}`);
      if (await portAnswers(port) && listensOn(this.pid, port)) return;
      await sleep(50);
    }
    throw new Error(`${this.name} did not listen on ${port} in time: ${this.describe()}`);
  }

  async stop() {
    if (this.exit !== null || this.pid === undefined) return;
    this.process.kill('SIGTERM');
    const ended = await Promise.race([this.exited.then(() => true), sleep(kStopTimeoutMs)]);
    if (!ended) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }
}

// Starts a child and waits for it to listen. A free port can be taken by
// someone else between the probe and the child's bind; the child then ends
// at once, and the start is tried again on another port.
async function startListening(name, bin, makeArgs, makeOptions) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = new Child(name, bin, makeArgs(port), makeOptions(port));
    try {
      await child.waitForPort(port);
      return {child, port};
    } catch (err) {
      lastError = err;
      const endedByItself = child.exit !== null && !child.exit.startsWith('failed to start');
      await child.stop();
      if (!endedByItself) break;
    }
  }
  throw lastError;
}

export async function startStack() {
  for (const bin of [kRealServer ? realServerBinary() : kDocserverBin, kPlexoraBin]) {
    if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build the targets docserver and plexora`);
  }
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'plexora-browser-'));
  const children = [];
  const stop = async () => {
    await Promise.all(children.map((c) => c.stop()));
    await rm(dataDir, {recursive: true, force: true});
  };
  try {
    // The real server's peer port is a free one of its own; it keeps its
    // cache small.
    const clusterPort = kRealServer ? await freePort() : 0;
    const db = kRealServer ?
        await startListening(
            'rethinkdb', realServerBinary(),
            (port) => ['--bind', '127.0.0.1', '--driver-port', String(port), '--cluster-port',
                       String(clusterPort), '--no-http-admin', '--cache-size', '128', '--directory',
                       path.join(dataDir, 'rethinkdb_data')],
            () => ({})) :
        await startListening(
            'docserver', kDocserverBin,
            (port) => ['--bind', '127.0.0.1', '--driver-port', String(port), '--directory', dataDir],
            () => ({}));
    children.push(db.child);
    const web = await startListening(
        'plexora', kPlexoraBin, () => [],
        (port) => ({
          cwd: kSourceDir,
          env: {
            ...process.env,
            PORT: String(port),
            PLEXORA_DB_ADDRESS: `127.0.0.1:${db.port}`,
            PLEXORA_SESSION_KEY: kSessionKey,
          },
        }));
    children.push(web.child);
    return {
      baseURL: `http://127.0.0.1:${web.port}`,
      stop,
      // Throws, with what the children wrote, if one of them has ended: a
      // crash of a server is a fault in itself, whatever test met it.
      assertRunning: () => {
        const ended = children.filter((c) => c.exit !== null);
        if (ended.length > 0) {
          throw new Error(`stopped unexpectedly: ${ended.map((c) => c.describe()).join('\n')}`);
        }
      },
      // What the children wrote, for the message of a failed test.
      logs: () => children.map((c) => c.describe()).join('\n'),
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// A real RethinkDB cluster of `nodes` nodes on loopback (each table with a
// replica on every node) and `webServers` web servers with one signing key,
// each given the nodes' addresses starting at another node. Answers
// {baseURLs, nodes: [{kill()}], stop, assertRunning, logs}. Without a real
// server (PLEXORA_TEST_RETHINKDB, or rethinkdb on PATH) the file is skipped.
export async function startClusterStack({nodes = 3, webServers = 2} = {}) {
  skipWithoutRealServer();
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'plexora-browser-cluster-'));
  const children = [];
  const stop = async () => {
    await Promise.all(children.map((c) => c.stop()));
    await rm(dataDir, {recursive: true, force: true});
  };
  try {
    const members = [];
    for (let i = 0; i < nodes; i++) {
      const clusterPort = await freePort();
      const join = i === 0 ? [] : ['--join', `127.0.0.1:${members[0].clusterPort}`];
      const node = await startListening(
          `rethinkdb node${i + 1}`, realServerBinary(),
          (port) => ['--bind', '127.0.0.1', '--driver-port', String(port), '--cluster-port', String(clusterPort),
                     '--no-http-admin', '--cache-size', '128', '--server-name', `node${i + 1}`, ...join,
                     '--directory', path.join(dataDir, `node${i + 1}`)],
          () => ({}));
      children.push(node.child);
      members.push({port: node.port, clusterPort, child: node.child});
    }
    const addresses = members.map((m) => `127.0.0.1:${m.port}`);
    const webs = [];
    for (let i = 0; i < webServers; i++) {
      const order = [...addresses.slice(i % nodes), ...addresses.slice(0, i % nodes)];
      const web = await startListening(
          `plexora ${i + 1}`, kPlexoraBin, () => [],
          (port) => ({
            cwd: kSourceDir,
            env: {
              ...process.env,
              PORT: String(port),
              PLEXORA_DB_ADDRESS: order.join(','),
              PLEXORA_DB_REPLICAS: String(nodes),
              PLEXORA_SESSION_KEY: kSessionKey,
            },
          }));
      children.push(web.child);
      webs.push(web);
    }
    return {
      baseURLs: webs.map((w) => `http://127.0.0.1:${w.port}`),
      nodes: members.map((m) => ({kill: () => m.child.process.kill('SIGKILL')})),
      stop,
      assertRunning: () => {
        const ended = webs.map((w) => w.child).filter((c) => c.exit !== null);
        if (ended.length > 0) throw new Error(`stopped unexpectedly: ${ended.map((c) => c.describe()).join('\n')}`);
      },
      logs: () => children.map((c) => c.describe()).join('\n'),
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
