// A suite that asks the document server and a real RethinkDB 2.4.4 the
// same queries through the official driver and wants the same answers: the
// same value, or the same error class and message. The real server comes
// from PLEXORA_TEST_RETHINKDB (its executable) or `rethinkdb` on PATH;
// without one the suite is skipped, saying so. Its differential run would
// only repeat it, so it is skipped there too.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, RealServer, realServerMissing } from './docserver_helper.mjs';

const skip = process.env.PLEXORA_TEST_DIFFERENTIAL === '1'
  ? 'compares with the real RethinkDB in its plain run already'
  : realServerMissing() ?? false;

// The answer of one query as plain data: its value, or its error.
export async function answer(conn, query, options) {
  try {
    let v = await query.run(conn, options);
    if (v && typeof v.toArray === 'function') v = await v.toArray();
    // Plain data: the driver's arrays carry methods of their own.
    return { value: v === undefined ? v : JSON.parse(JSON.stringify(v)) };
  } catch (e) {
    return { error: e.name, message: e.msg };
  }
}

// Starts both servers, runs `setUp(conn)` on each, and lets `define(conns)`
// declare the tests; `conns.doc` and `conns.real` are set when they run.
export function compareSuite(title, setUp, define) {
  describe(title, { skip }, () => {
    const doc = new DocServer();
    let real;
    const conns = { doc: null, real: null };

    before(async () => {
      real = new RealServer();
      await Promise.all([doc.start(), real.start()]);
      conns.doc = await r.connect({ host: '127.0.0.1', port: doc.port });
      conns.real = await r.connect({ host: '127.0.0.1', port: real.port });
      await Promise.all([setUp(conns.doc), setUp(conns.real)]);
    });

    after(async () => {
      for (const c of [conns.doc, conns.real]) if (c) await c.close();
      if (real) await real.dispose();
      await doc.dispose();
    });

    define(conns);
  });
}

// One test per [name, () => query, run options] case, in order: the query
// runs on the document server, then on the real one.
export function compareCases(conns, cases) {
  for (const [name, query, options] of cases) {
    test(name, async () => {
      const mine = await answer(conns.doc, query(), options);
      const theirs = await answer(conns.real, query(), options);
      assert.deepEqual(mine, theirs);
    });
  }
}
