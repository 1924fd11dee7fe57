// Everyday ReQL on the document server and on a real RethinkDB 2.4.4, side
// by side through the official driver: each case must give the same value,
// or the same error class and message, on both. The real server comes from
// PLEXORA_TEST_RETHINKDB (its executable) or `rethinkdb` on PATH; without
// one the suite is skipped, saying so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, RealServer, realServerMissing } from './docserver_helper.mjs';
import { cases, setUp } from './docserver_reql_cases.mjs';

// This suite compares with the real server on its own; its differential
// run would only repeat it.
const skip = process.env.PLEXORA_TEST_DIFFERENTIAL === '1'
  ? 'compares with the real RethinkDB in its plain run already'
  : realServerMissing() ?? false;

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
    real = new RealServer();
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
