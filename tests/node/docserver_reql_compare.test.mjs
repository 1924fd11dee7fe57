// Everyday ReQL on the document server and on a real RethinkDB 2.4.4, side
// by side through the official driver: each case must give the same value,
// or the same error class and message, on both. The real server comes from
// PLEXORA_TEST_RETHINKDB (its executable) or `rethinkdb` on PATH; without
// one the suite is skipped, saying so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import r from 'rethinkdb';
import { DocServer, freePort } from './docserver_helper.mjs';
import { cases, setUp } from './docserver_reql_cases.mjs';

function findRethinkdb() {
  if (process.env.PLEXORA_TEST_RETHINKDB) return process.env.PLEXORA_TEST_RETHINKDB;
  const found = spawnSync('sh', ['-c', 'command -v rethinkdb'], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

class RealServer {
  constructor(bin) { this.bin = bin; }

  async start() {
    this.directory = mkdtempSync(path.join(os.tmpdir(), 'plexora-rethinkdb-'));
    this.port = await freePort();
    const clusterPort = await freePort();
    this.output = '';
    this.child = spawn(this.bin, ['--bind', '127.0.0.1', '--driver-port', String(this.port),
      '--cluster-port', String(clusterPort), '--no-http-admin',
      '--directory', path.join(this.directory, 'data')], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    for (let i = 0; i < 1500; i++) {
      if (/Server ready/.test(this.output)) return this;
      if (this.child.exitCode !== null) break;
      await sleep(10);
    }
    throw new Error(`RethinkDB did not start:\n${this.output}`);
  }

  async dispose() {
    if (this.child && this.child.exitCode === null) {
      const done = new Promise((res) => this.child.once('exit', res));
      process.kill(this.child.pid, 'SIGTERM');
      await done;
    }
    rmSync(this.directory, { recursive: true, force: true });
  }
}

const realBin = findRethinkdb();
const skip = realBin ? false
  : 'no real RethinkDB: set PLEXORA_TEST_RETHINKDB to its executable or put rethinkdb on PATH';

// The answer of one query as plain data: its value, or its error.
async function answer(conn, query, options) {
  try {
    let v = await query.run(conn, options);
    if (v && typeof v.toArray === 'function') v = await v.toArray();
    // Plain data: the driver's arrays carry methods of their own.
    return { value: v === undefined ? v : JSON.parse(JSON.stringify(v)) };
  } catch (e) {
    return { error: e.name, message: e.msg };
  }
}

describe('the document server answers everyday ReQL as RethinkDB 2.4.4 does', { skip }, () => {
  const doc = new DocServer();
  let real;
  let docConn;
  let realConn;

  before(async () => {
    real = new RealServer(realBin);
    await Promise.all([doc.start(), real.start()]);
    docConn = await r.connect({ host: '127.0.0.1', port: doc.port });
    realConn = await r.connect({ host: '127.0.0.1', port: real.port });
    await Promise.all([setUp(docConn), setUp(realConn)]);
  });

  after(async () => {
    for (const c of [docConn, realConn]) if (c) await c.close();
    if (real) await real.dispose();
    await doc.dispose();
  });

  for (const [name, query, options] of cases) {
    test(name, async () => {
      const mine = await answer(docConn, query(), options);
      const theirs = await answer(realConn, query(), options);
      assert.deepEqual(mine, theirs);
    });
  }
});
