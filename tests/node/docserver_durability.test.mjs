// Durability: writes stream in from many connections, the server is killed
// with SIGKILL in the middle, and after a restart every acknowledged write
// is there, intact, with its index entries; nothing is half-written.
// With PLEXORA_TEST_DIFFERENTIAL=1 the same runs on a real RethinkDB, which
// must keep the same promises (skipped, with the reason, without one).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import r from 'rethinkdb';
import { DocServer, RealServer, skipWithoutRealServer } from './docserver_helper.mjs';

const differential = process.env.PLEXORA_TEST_DIFFERENTIAL === '1';
if (differential) skipWithoutRealServer();
const server = differential ? new RealServer() : new DocServer();
after(() => server.dispose());

// Each document's content follows from its id, so a damaged one shows.
function docFor(writer, seq) {
  const id = `w${writer}-${seq}`;
  const body = createHash('sha256').update(id).digest('hex').repeat(8);
  return { id, writer, seq, body, tags: [writer, seq % 7], nested: { check: body.slice(0, 16) } };
}

// What the kill does to a writer: its query in flight, or its next one,
// fails because the connection is gone.
function lostConnection(e) {
  return e instanceof r.Error.ReqlError && /^Connection is closed\./.test(e.msg);
}

test('kill -9 in mid-stream loses no acknowledged write and leaves none half-written', async () => {
  await server.start();
  const setup = await r.connect({ host: '127.0.0.1', port: server.port });
  await r.tableCreate('stream').run(setup);
  await r.table('stream').indexCreate('writer_seq', (d) => [d('writer'), d('seq')]).run(setup);
  await r.table('stream').indexWait('writer_seq').run(setup);
  await r.tableCreate('counters').run(setup);
  await r.table('counters').insert({ id: 'c', n: 0 }).run(setup);
  await setup.close();

  const writers = 16;
  // The kill comes once this many inserts are acknowledged, with every
  // writer's next write in flight, however fast the machine is.
  const killAfter = 400;
  const acked = new Set();
  let highestCounter = 0;
  let killing = false;
  let enoughAcked;
  const enough = new Promise((resolve) => { enoughAcked = resolve; });
  const conns = await Promise.all(Array.from({ length: writers }, () =>
    r.connect({ host: '127.0.0.1', port: server.port })));
  // The kill resets these connections; the driver reports that as an
  // 'error' event besides failing the query in flight.
  for (const c of conns) c.on('error', () => {});

  // A writer ends at the kill, when its connection is lost; any other
  // error, a failed assertion above all, fails the test.
  const loops = conns.map(async (conn, w) => {
    for (let seq = 0; !killing; seq++) {
      try {
        if (seq % 5 === 4) {
          const res = await r.table('counters').get('c')
            .update({ n: r.row('n').add(1) }, { returnChanges: true }).run(conn);
          highestCounter = Math.max(highestCounter, res.changes[0].new_val.n);
        } else {
          const res = await r.table('stream').insert(docFor(w, seq)).run(conn);
          assert.equal(res.inserted, 1);
          acked.add(`w${w}-${seq}`);
          if (acked.size >= killAfter) enoughAcked();
        }
      } catch (e) {
        if (killing && lostConnection(e)) return;  // this write was never acknowledged
        throw e;
      }
    }
  });

  let timer;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(
      `only ${acked.size} of ${killAfter} writes were acknowledged in 60 s`)), 60000);
  });
  try {
    // Until the kill a writer never ends without an error.
    await Promise.race([enough, deadline, ...loops]);
  } finally {
    clearTimeout(timer);
  }
  killing = true;
  const killedWith = await server.stop('SIGKILL');
  await Promise.all(loops);
  await Promise.all(conns.map((c) => c.close({ noreplyWait: false }).catch(() => {})));
  assert.equal(killedWith, 'SIGKILL');

  server.child = null;
  await server.start();
  const conn = await r.connect({ host: '127.0.0.1', port: server.port });
  // A real server answers before its tables are back.
  await r.expr([r.table('stream').wait(), r.table('counters').wait()]).run(conn);
  const rows = await (await r.table('stream').run(conn)).toArray();
  const stored = new Map(rows.map((d) => [d.id, d]));
  for (const id of acked) assert.ok(stored.has(id), `acknowledged ${id} is missing`);
  for (const d of rows) {
    assert.deepEqual(d, docFor(d.writer, d.seq), `${d.id} is not intact`);
  }
  // The index has exactly the rows the table has.
  const sample = [...acked].slice(0, 50);
  for (const id of sample) {
    const d = stored.get(id);
    const viaIndex = await (await r.table('stream').getAll([d.writer, d.seq], { index: 'writer_seq' }).run(conn)).toArray();
    assert.deepEqual(viaIndex, [d]);
  }
  const counter = await r.table('counters').get('c').run(conn);
  assert.ok(counter.n >= highestCounter, `counter ${counter.n} is behind the acknowledged ${highestCounter}`);
  // The server goes on taking writes after the recovery.
  assert.equal((await r.table('stream').insert({ id: 'after' }).run(conn)).inserted, 1);
  await conn.close();
});
