// Starts the document server (process.env.DOCSERVER_BIN) on a free loopback
// port over a fresh temporary directory, and stops it again by its PID.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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

export class DocServer {
  constructor({ directory, port, extraArgs = [] } = {}) {
    this.ownDirectory = !directory;
    this.directory = directory ?? mkdtempSync(path.join(os.tmpdir(), 'plexora-docserver-node-'));
    this.port = port;
    this.extraArgs = extraArgs;
    this.child = null;
    this.output = '';
  }

  async start() {
    const bin = process.env.DOCSERVER_BIN;
    if (!bin) throw new Error('DOCSERVER_BIN is not set');
    this.port ??= await freePort();
    this.child = spawn(bin, ['--bind', '127.0.0.1', '--driver-port', String(this.port),
      '--directory', this.directory, ...this.extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    for (let i = 0; i < 500; i++) {
      if (await portAnswers(this.port)) return this;
      if (this.child.exitCode !== null) break;
      await sleep(10);
    }
    this.child.kill('SIGKILL');
    await exited;
    throw new Error(`the document server did not start:\n${this.output}`);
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
      throw new Error(`the document server reported a fault:\n${this.output}`);
    }
    if (status !== null && status !== 0) {
      throw new Error(`the document server ended with ${status}:\n${this.output}`);
    }
  }
}
