// Starts the document server (process.env.DOCSERVER_BIN) on a free loopback
// port over a fresh temporary directory, and stops it again by its PID.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every child given here is killed when the test process ends, however it
// ends, unless it has ended first.
const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

export function endsWithThisProcess(child) {
  if (child.pid === undefined) return;  // it never started
  live.add(child);
  child.once('exit', () => live.delete(child));
}

export class DocServer {
  constructor({ directory, port, extraArgs = [] } = {}) {
    this.ownDirectory = !directory;
    this.directory = directory ?? mkdtempSync(path.join(os.tmpdir(), 'plexora-docserver-node-'));
    this.port = port;
    this.extraArgs = extraArgs;
    this.child = null;
    this.output = '';
  }

  name() { return 'the document server'; }

  async command() {
    const bin = process.env.DOCSERVER_BIN;
    if (!bin) throw new Error('DOCSERVER_BIN is not set');
    return [bin, ['--bind', '127.0.0.1', '--driver-port', String(this.port),
      '--directory', this.directory, ...this.extraArgs]];
  }

  // A port picked here may be taken by another process between the pick and
  // the server's bind: a server that ends before it answers is started again
  // on another port. A port given (or kept for a restart) is used as it is.
  async start() {
    const picked = this.port == null;
    for (let attempt = 0; ; attempt++) {
      if (picked) {
        this.port = await freePort();
        if (this.clusterPort !== undefined) this.clusterPort = await freePort();
      }
      const outcome = await this.launch();
      if (outcome === 'ready') return this;
      if (outcome === 'exited' && picked && attempt < 4) continue;
      throw new Error(`${this.name()} did not start:\n${this.output}`);
    }
  }

  // 'ready' once the server says it listens and the port answers, 'exited'
  // when it ended first, 'timeout' when it did neither within 30 s (it is
  // killed then). The line tells our server from another one on the port.
  async launch() {
    const [bin, args] = await this.command();
    const mark = this.output.length;
    this.child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const child = this.child;
    endsWithThisProcess(child);
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    for (let i = 0; i < 3000; i++) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return 'exited';
      const said = this.output.slice(mark).includes('Listening for client driver connections');
      if (said && await portAnswers(this.port)) return 'ready';
      await sleep(10);
    }
    this.child.kill('SIGKILL');
    await exited;
    return 'timeout';
  }

  // Stops the server by its PID with `signal` and waits for it to end;
  // resolves to its exit code (or the signal's name).
  async stop(signal = 'SIGTERM') {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return null;
    const done = new Promise((resolve) => this.child.once('exit', (code, sig) => resolve(code ?? sig)));
    process.kill(this.child.pid, signal);
    return done;
  }

  async restart(signal = 'SIGTERM') {
    await this.stop(signal);
    this.child = null;
    return this.start();
  }

  // Stops the server and removes its directory. A server built with the
  // sanitizers reports its faults on its output: they fail the suite.
  async dispose() {
    const status = await this.stop('SIGTERM');
    if (this.ownDirectory) rmSync(this.directory, { recursive: true, force: true });
    if (/ERROR: (Address|Leak)Sanitizer|runtime error:/.test(this.output)) {
      throw new Error(`${this.name()} reported a fault:\n${this.output}`);
    }
    if (status !== null && status !== 0) {
      throw new Error(`${this.name()} ended with ${status}:\n${this.output}`);
    }
  }
}

// The real RethinkDB's executable: PLEXORA_TEST_RETHINKDB when set, else
// `rethinkdb` on PATH; null when there is neither.
export function realServerBinary() {
  const executable = (p) => {
    try {
      accessSync(p, constants.X_OK);
      return true;
    } catch {
      return false;
    }
  };
  const named = process.env.PLEXORA_TEST_RETHINKDB;
  if (named) return executable(named) ? named : null;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'rethinkdb');
    if (executable(candidate)) return candidate;
  }
  return null;
}

// Why the real server cannot be run here, or null when it can.
export function realServerMissing() {
  if (realServerBinary()) return null;
  const named = process.env.PLEXORA_TEST_RETHINKDB;
  return named ? `no real RethinkDB: PLEXORA_TEST_RETHINKDB=${named} is not an executable`
    : 'no real RethinkDB: PLEXORA_TEST_RETHINKDB is unset and no rethinkdb is on PATH';
}

// A suite that needs the real server ends here, before it defines a test,
// when there is none: the reason on its output tells CTest it was skipped.
export function skipWithoutRealServer() {
  const reason = realServerMissing();
  if (reason) {
    console.log(reason);
    process.exit(0);
  }
}

// The real RethinkDB, started and stopped like the document server. It
// keeps its files in a folder of the directory that it creates itself, and
// its cache is kept small.
export class RealServer extends DocServer {
  name() { return 'the real RethinkDB'; }

  async command() {
    const bin = realServerBinary();
    if (!bin) throw new Error(realServerMissing());
    this.clusterPort ??= await freePort();
    return [bin, ['--bind', '127.0.0.1', '--driver-port', String(this.port),
      '--cluster-port', String(this.clusterPort), '--no-http-admin', '--cache-size', '128',
      '--directory', path.join(this.directory, 'rethinkdb_data'), ...this.extraArgs]];
  }
}
