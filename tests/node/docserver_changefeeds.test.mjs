// Changefeeds through the official RethinkDB driver, on the document server.
// With PLEXORA_TEST_DIFFERENTIAL=1 the same cases run on a real RethinkDB
// (PLEXORA_TEST_RETHINKDB, else `rethinkdb` on PATH) with the same
// expectations: the answers written here are the real server's, and where
// the two differ by design the case says so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, RealServer, skipWithoutRealServer } from './docserver_helper.mjs';

const differential = process.env.PLEXORA_TEST_DIFFERENTIAL === '1';
if (differential) skipWithoutRealServer();

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
// The document server has a change queued for its feeds before it
// acknowledges the write; the real server may hand it to them a little
// later, so cases about what one batch holds give it a moment.
const settle = () => (differential ? sleep(300) : Promise.resolve());

// The next row of a feed, or a failure naming what was awaited.
async function next(cursor, what = 'a change') {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), 10000);
  });
  try {
    return await Promise.race([cursor.next(), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

async function take(cursor, n) {
  const rows = [];
  for (let i = 0; i < n; i++) rows.push(await next(cursor, `row ${i + 1} of ${n}`));
  return rows;
}

// Rows until one whose new_val is the marker (which is left out).
async function untilMarker(cursor, isMarker) {
  const rows = [];
  for (;;) {
    const row = await next(cursor, 'the marker write');
    if (row.new_val !== null && row.new_val !== undefined && isMarker(row.new_val)) return rows;
    rows.push(row);
    if (rows.length > 10000) throw new Error('no marker in 10000 rows');
  }
}

// Every row of a feed that ends.
async function rest(cursor) {
  const rows = [];
  for (;;) {
    try {
      rows.push(await next(cursor, 'the end of the feed'));
    } catch (e) {
      if (e.name === 'ReqlDriverError' && /No more rows/.test(e.msg)) return rows;
      throw e;
    }
  }
}

const byNewId = (a, b) => (String(a.new_val?.id) < String(b.new_val?.id) ? -1 : 1);

async function failure(promise) {
  try {
    const cursor = await promise;
    if (cursor && typeof cursor.close === 'function') await cursor.close();
  } catch (e) {
    return { name: e.name, msg: e.msg ?? e.message };
  }
  assert.fail('expected the query to fail');
}

// `ordered`: every initial value comes before the first change (the real
// server may interleave them).
const targets = differential
  ? [{ label: 'real RethinkDB', make: () => new RealServer(), ordered: false }]
  : [{ label: 'document server', make: () => new DocServer(), ordered: true }];

for (const target of targets) {
  describe(`changefeeds on the ${target.label}`, () => {
    let server;
    let c1;
    let c2;
    let tables = 0;

    before(async () => {
      server = await target.make().start();
      c1 = await r.connect({ host: '127.0.0.1', port: server.port });
      c2 = await r.connect({ host: '127.0.0.1', port: server.port });
    });

    after(async () => {
      for (const c of [c1, c2]) if (c) await c.close({ noreplyWait: false }).catch(() => {});
      if (server) await server.dispose();
    });

    // A fresh table holding `docs`, with secondary indexes `indexes`.
    async function table(docs = [], indexes = []) {
      const name = `feeds${++tables}`;
      await r.tableCreate(name).run(c1);
      for (const i of indexes) await r.table(name).indexCreate(i).run(c1);
      if (indexes.length) await r.table(name).indexWait().run(c1);
      if (docs.length) await r.table(name).insert(docs).run(c1);
      const t = r.table(name);
      t.tableName = name;
      return t;
    }

    test('a table feed sees every write from another connection in commit order, and no unchanged one', async () => {
      const t = await table([{ id: 1, a: 1 }, { id: 2, a: 2 }]);
      const feed = await t.changes({ includeTypes: true }).run(c1);
      await t.insert({ id: 3, a: 3 }).run(c2);
      await t.get(1).update({ a: 1 }).run(c2);
      await t.get(1).update({ a: 10 }).run(c2);
      await t.get(2).delete().run(c2);
      await t.insert({ id: 'end' }).run(c2);
      assert.deepEqual(await untilMarker(feed, (v) => v.id === 'end'), [
        { new_val: { id: 3, a: 3 }, old_val: null, type: 'add' },
        { new_val: { id: 1, a: 10 }, old_val: { id: 1, a: 1 }, type: 'change' },
        { new_val: null, old_val: { id: 2, a: 2 }, type: 'remove' },
      ]);
      // The feed stays open across many batches.
      for (let i = 0; i < 20; i++) {
        await t.get(1).update({ a: i + 100 }).run(c2);
        const row = await next(feed);
        assert.deepEqual(row.new_val, { id: 1, a: i + 100 });
      }
      await feed.close();
    });

    test('initial values and states come first, and a point feed follows one document', async () => {
      const t = await table([{ id: 1, a: 1 }, { id: 2, a: 2 }, { id: 3, a: 3 }]);
      const feed = await t.changes({ includeInitial: true, includeStates: true, includeTypes: true }).run(c1);
      const first = await take(feed, 5);
      assert.deepEqual(first[0], { state: 'initializing', type: 'state' });
      assert.deepEqual(first.slice(1, 4).sort(byNewId), [1, 2, 3].map((id) => ({ new_val: { id, a: id }, type: 'initial' })));
      assert.deepEqual(first[4], { state: 'ready', type: 'state' });
      await t.get(2).delete().run(c2);
      assert.deepEqual(await next(feed), { new_val: null, old_val: { id: 2, a: 2 }, type: 'remove' });
      await feed.close();

      const cases = [
        [t.get(1).changes({ includeInitial: true }), [{ new_val: { id: 1, a: 1 } }]],
        [t.get(9).changes({ includeInitial: true, includeTypes: true }), [{ new_val: null, type: 'initial' }]],
        [t.get(9).changes({ includeInitial: true, includeStates: true }),
          [{ state: 'initializing' }, { new_val: null }, { state: 'ready' }]],
        [t.changes({ includeStates: true }), [{ state: 'ready' }]],
        [t.get(1).changes({ includeStates: true }), [{ state: 'ready' }]],
      ];
      for (const [query, expected] of cases) {
        const cursor = await query.run(c1);
        assert.deepEqual(await take(cursor, expected.length), expected, String(query));
        await cursor.close();
      }

      const point = await t.get(1).changes().run(c1);
      await t.get(3).update({ a: 30 }).run(c2);
      await t.insert({ id: 4 }).run(c2);
      await t.get(1).update({ a: 11 }).run(c2);
      assert.deepEqual(await next(point), { new_val: { id: 1, a: 11 }, old_val: { id: 1, a: 1 } });
      await t.get(1).delete().run(c2);
      assert.deepEqual(await next(point), { new_val: null, old_val: { id: 1, a: 11 } });
      await point.close();
    });

    test('filter, map and pluck chains see each side of a change through the chain', async () => {
      const t = await table([{ id: 1, a: 1 }, { id: 2, a: 2 }, { id: 3, a: 3 }, { id: 4, a: 4 }]);
      const feeds = {
        filter: await t.filter(r.row('a').gt(2)).changes({ includeTypes: true }).run(c1),
        map: await t.map(r.row('a').mod(2)).changes({ includeTypes: true }).run(c1),
        pluck: await t.pluck('a').changes().run(c1),
        after: await t.changes().filter(r.row('new_val')('a').gt(4)).run(c1),
      };
      await t.get(1).update({ a: 1 }).run(c2);
      await t.get(1).update({ a: 5 }).run(c2);
      await t.get(3).update({ a: 0 }).run(c2);
      await t.get(2).update({ a: 4 }).run(c2);
      await t.get(4).delete().run(c2);
      await t.insert({ id: 5, a: -1 }).run(c2);
      await t.insert({ id: 6, a: 7 }).run(c2);
      const expected = {
        filter: [
          { new_val: { id: 1, a: 5 }, old_val: null, type: 'add' },
          { new_val: null, old_val: { id: 3, a: 3 }, type: 'remove' },
          { new_val: { id: 2, a: 4 }, old_val: null, type: 'add' },
          { new_val: null, old_val: { id: 4, a: 4 }, type: 'remove' },
          { new_val: { id: 6, a: 7 }, old_val: null, type: 'add' },
        ],
        // Changes the chain maps to the same value are not seen.
        map: [
          { new_val: 0, old_val: 1, type: 'change' },
          { new_val: null, old_val: 0, type: 'remove' },
          { new_val: -1, old_val: null, type: 'add' },
          { new_val: 1, old_val: null, type: 'add' },
        ],
        pluck: [
          { new_val: { a: 5 }, old_val: { a: 1 } },
          { new_val: { a: 0 }, old_val: { a: 3 } },
          { new_val: { a: 4 }, old_val: { a: 2 } },
          { new_val: null, old_val: { a: 4 } },
          { new_val: { a: -1 }, old_val: null },
          { new_val: { a: 7 }, old_val: null },
        ],
        after: [
          { new_val: { id: 1, a: 5 }, old_val: { id: 1, a: 1 } },
          { new_val: { id: 6, a: 7 }, old_val: null },
        ],
      };
      for (const [name, feed] of Object.entries(feeds)) {
        assert.deepEqual(await take(feed, expected[name].length), expected[name], name);
        await feed.close();
      }
      const initial = await t.pluck('id').filter(r.row('id').lt(3)).changes({ includeInitial: true }).run(c1);
      assert.deepEqual((await take(initial, 2)).sort(byNewId), [{ new_val: { id: 1 } }, { new_val: { id: 2 } }]);
      await initial.close();
    });

    test('between feeds follow documents into and out of the range, by primary key and by index', async () => {
      const t = await table([1, 2, 3, 4, 5].map((id) => ({ id, a: id })), ['a']);
      const primary = await t.between(2, 4).changes({ includeInitial: true }).run(c1);
      const byIndex = await t.between(2, 4, { index: 'a' }).changes({ includeInitial: true }).run(c1);
      const closed = await t.between(2, 4, { rightBound: 'closed' }).changes().run(c1);
      const initialPrimary = await take(primary, 2);
      const initialIndex = await take(byIndex, 2);
      for (const rows of [initialPrimary, initialIndex]) {
        assert.deepEqual(rows.sort(byNewId), [{ new_val: { id: 2, a: 2 } }, { new_val: { id: 3, a: 3 } }]);
      }
      await t.insert({ id: 6, a: 6 }).run(c2);
      await t.get(3).update({ a: 100 }).run(c2);
      await t.get(5).update({ a: 3 }).run(c2);
      await t.get(2).delete().run(c2);
      await t.get(4).update({ b: 1 }).run(c2);
      await t.insert({ id: 2.5, a: 2.5 }).run(c2);
      assert.deepEqual(await untilMarker(primary, (v) => v.id === 2.5), [
        { new_val: { id: 3, a: 100 }, old_val: { id: 3, a: 3 } },
        { new_val: null, old_val: { id: 2, a: 2 } },
      ]);
      assert.deepEqual(await untilMarker(byIndex, (v) => v.id === 2.5), [
        { new_val: null, old_val: { id: 3, a: 3 } },
        { new_val: { id: 5, a: 3 }, old_val: null },
        { new_val: null, old_val: { id: 2, a: 2 } },
      ]);
      assert.deepEqual(await untilMarker(closed, (v) => v.id === 2.5), [
        { new_val: { id: 3, a: 100 }, old_val: { id: 3, a: 3 } },
        { new_val: null, old_val: { id: 2, a: 2 } },
        { new_val: { id: 4, a: 4, b: 1 }, old_val: { id: 4, a: 4 } },
      ]);
      for (const f of [primary, byIndex, closed]) await f.close();
    });

    test('an ordered limit reports rows entering and leaving its top, with offsets', async () => {
      const t = await table([1, 2, 3, 4].map((id) => ({ id, a: id })), ['a']);
      const top = await t.orderBy({ index: 'a' }).limit(2)
        .changes({ includeInitial: true, includeOffsets: true, includeTypes: true }).run(c1);
      assert.deepEqual(await take(top, 2), [
        { new_offset: 0, new_val: { id: 1, a: 1 }, type: 'initial' },
        { new_offset: 1, new_val: { id: 2, a: 2 }, type: 'initial' },
      ]);
      // One write at a time, each change read before the next write: the real
      // server may fold changes to an ordered limit that arrive together.
      const steps = [
        [() => t.get(1).update({ a: 5 }),
          { new_offset: 1, new_val: { id: 3, a: 3 }, old_offset: 0, old_val: { id: 1, a: 1 }, type: 'change' }],
        [() => t.get(3).update({ a: 0 }),
          { new_offset: 0, new_val: { id: 3, a: 0 }, old_offset: 1, old_val: { id: 3, a: 3 }, type: 'change' }],
        [() => t.get(2).update({ a: 4 }),
          { new_offset: 1, new_val: { id: 2, a: 4 }, old_offset: 1, old_val: { id: 2, a: 2 }, type: 'change' }],
        [() => t.get(4).delete(), null],  // outside the top: no row
        [() => t.insert({ id: 5, a: -1 }),
          { new_offset: 0, new_val: { id: 5, a: -1 }, old_offset: 1, old_val: { id: 2, a: 4 }, type: 'change' }],
      ];
      for (const [write, want] of steps) {
        await write().run(c2);
        if (want !== null) assert.deepEqual(await take(top, 1), [want]);
      }
      await top.close();

      // Emptying the table empties the top; descending order by primary key.
      const u = await table([{ id: 1 }, { id: 2 }, { id: 3 }]);
      const desc = await u.orderBy({ index: r.desc('id') }).limit(5).changes({ includeInitial: true, includeOffsets: true }).run(c1);
      const asc = await u.orderBy({ index: 'id' }).limit(2).changes({ includeStates: true, includeOffsets: true }).run(c1);
      assert.deepEqual(await take(desc, 3), [
        { new_offset: 0, new_val: { id: 3 } },
        { new_offset: 1, new_val: { id: 2 } },
        { new_offset: 2, new_val: { id: 1 } },
      ]);
      assert.deepEqual(await take(asc, 1), [{ state: 'ready' }]);
      const emptying = [
        [() => u.get(1).delete(),
          { new_offset: null, new_val: null, old_offset: 2, old_val: { id: 1 } },
          { new_offset: 1, new_val: { id: 3 }, old_offset: 0, old_val: { id: 1 } }],
        [() => u.get(2).delete(),
          { new_offset: null, new_val: null, old_offset: 1, old_val: { id: 2 } },
          { new_offset: null, new_val: null, old_offset: 0, old_val: { id: 2 } }],
        [() => u.get(3).delete(),
          { new_offset: null, new_val: null, old_offset: 0, old_val: { id: 3 } },
          { new_offset: null, new_val: null, old_offset: 0, old_val: { id: 3 } }],
        [() => u.insert({ id: 0 }),
          { new_offset: 0, new_val: { id: 0 }, old_offset: null, old_val: null },
          { new_offset: 0, new_val: { id: 0 }, old_offset: null, old_val: null }],
      ];
      for (const [write, inDesc, inAsc] of emptying) {
        await write().run(c2);
        assert.deepEqual(await take(desc, 1), [inDesc]);
        assert.deepEqual(await take(asc, 1), [inAsc]);
      }
      await desc.close();
      await asc.close();
    });

    test('an ordered limit refills its top from the table when more rows leave than it keeps aside', async () => {
      const docs = [];
      for (let i = 0; i < 60; i++) docs.push({ id: i, a: i });
      const t = await table(docs, ['a']);
      const top = await t.orderBy({ index: 'a' }).limit(3).changes({ includeInitial: true }).run(c1);
      assert.deepEqual((await take(top, 3)).map((row) => row.new_val.id), [0, 1, 2]);
      // Pushes the 40 lowest rows past the rest, one by one.
      for (let i = 0; i < 40; i++) await t.get(i).update({ a: 1000 + i }).run(c2);
      // Each change must leave a top of three; the real server may fold
      // changes that come together, so the count of rows is not fixed, only
      // where the top ends.
      let current = [0, 1, 2];
      const settled = () => current.slice().sort((x, y) => x - y).join() === '40,41,42';
      for (let i = 0; !settled(); i++) {
        assert.ok(i < 40, `more changes than writes: ${current}`);
        const row = await next(top, `the top's change ${i + 1}`);
        assert.ok(current.includes(row.old_val.id), `${row.old_val.id} left a top it was not in`);
        current = current.filter((id) => id !== row.old_val.id);
        if (row.new_val) current.push(row.new_val.id);
        assert.equal(current.length, 3);
      }
      await top.close();
    });

    test('a limit after changes ends the feed with its last row', async () => {
      const t = await table([{ id: 1 }, { id: 2 }]);
      const two = await t.changes().limit(2).run(c1);
      const mapped = await t.changes().map(r.row('new_val')).limit(1).run(c1);
      const initial = await t.changes({ includeStates: true, includeInitial: true }).limit(3).run(c1);
      const none = await t.changes().limit(0).run(c1);
      for (const id of [10, 11, 12]) await t.insert({ id }).run(c2);
      assert.deepEqual(await rest(two), [
        { new_val: { id: 10 }, old_val: null },
        { new_val: { id: 11 }, old_val: null },
      ]);
      assert.deepEqual(await rest(mapped), [{ id: 10 }]);
      const rows = await rest(initial);
      assert.deepEqual(rows[0], { state: 'initializing' });
      assert.deepEqual(rows.slice(1).sort(byNewId), [{ new_val: { id: 1 } }, { new_val: { id: 2 } }]);
      assert.deepEqual(await rest(none), []);
      assert.deepEqual(await failure(t.changes().limit(-1).run(c1)),
        { name: 'ReqlQueryLogicError', msg: 'LIMIT takes a non-negative argument (got -1)' });
    });

    test('squash folds each document\'s waiting changes into one', async () => {
      const t = await table();
      const feed = await t.changes({ squash: true }).run(c1);
      await t.insert({ id: 7, v: 1 }).run(c2);
      await t.get(7).update({ v: 2 }).run(c2);
      await t.get(7).update({ v: 3 }).run(c2);
      await t.insert({ id: 8 }).run(c2);
      await t.get(8).delete().run(c2);
      await t.insert({ id: 'end' }).run(c2);
      await settle();
      assert.deepEqual(await untilMarker(feed, (v) => v.id === 'end'), [{ new_val: { id: 7, v: 3 }, old_val: null }]);
      await feed.close();
    });

    test('a feed whose client falls behind its queue size says how many changes it lost', async () => {
      const t = await table();
      const feed = await t.changes({ changefeedQueueSize: 2 }).run(c1);
      for (let i = 10; i < 15; i++) await t.insert({ id: i }).run(c2);
      await settle();
      const rows = await take(feed, 3);
      if (differential) {
        // Which changes the real server keeps depends on how far its feed
        // had got when the queue overflowed (on a busy machine it kept 14
        // and 12); what holds is the error first, then kept changes only.
        assert.match(rows[0].error ?? '', /^Changefeed cache over array size limit, skipped [1-3] elements\.$/);
        const kept = rows.slice(1).map((row) => row.new_val?.id);
        assert.equal(new Set(kept).size, 2, JSON.stringify(rows));
        assert.ok(kept.every((id) => id >= 10 && id < 15), JSON.stringify(rows));
      } else {
        assert.deepEqual(rows, [
          { error: 'Changefeed cache over array size limit, skipped 3 elements.' },
          { new_val: { id: 13 }, old_val: null },
          { new_val: { id: 14 }, old_val: null },
        ]);
      }
      await feed.close();
    });

    test('options and streams a feed cannot take are refused with the real server\'s errors', async () => {
      const t = await table([{ id: 1 }]);
      const logic = 'ReqlQueryLogicError';
      const cases = [
        [t.changes({ includeOffsets: true }), logic, 'Cannot include offsets for range subs.'],
        [t.get(1).changes({ includeOffsets: true }), logic, 'Cannot include offsets for point subs.'],
        [t.changes({ squash: -1 }), logic, 'Expected BOOL or a positive NUMBER but found a negative NUMBER.'],
        [t.changes({ squash: 'x' }), logic, 'Expected BOOL or NUMBER but found STRING.'],
        [t.changes({ changefeedQueueSize: 0 }), logic, 'Illegal changefeed queue size `0`.  (Must be >= 1.)'],
        [t.changes({ foo: 1 }), 'ReqlServerCompileError', 'Unrecognized optional argument `foo`.'],
        [r.expr([1, 2]).changes(), logic, 'Cannot call `changes` on an eager stream.'],
        [t.orderBy('id').limit(2).changes(), logic, 'Cannot call `changes` on an eager stream.'],
        [t.limit(2).changes(), logic, 'Cannot get changes on the first elements of an unordered stream.'],
        [t.changes().changes(), logic, 'Cannot call `changes` on an eager stream.'],
        [t.changes().count(), logic,
          'Cannot call a terminal (`reduce`, `count`, etc.) on an infinite stream (such as a changefeed).'],
        [t.get(1).pluck('id').changes(), logic, 'Cannot convert OBJECT to SEQUENCE'],
        [r.table('missing').changes(), 'ReqlOpFailedError', 'Table `test.missing` does not exist.'],
      ];
      for (const [query, name, msg] of cases) {
        assert.deepEqual(await failure(query.run(c1)), { name, msg }, String(query));
      }
      assert.equal(await t.changes().typeOf().run(c1), 'STREAM');
    });

    test('dropping the table ends its feeds with an error', async () => {
      const t = await table([{ id: 1 }]);
      const feed = await t.changes().run(c1);
      const waiting = next(feed, 'the abort').then(() => null, (e) => ({ name: e.name, msg: e.msg }));
      await sleep(50);  // the CONTINUE reaches the server first
      await r.tableDrop(t.tableName).run(c2);
      assert.deepEqual(await waiting, { name: 'ReqlOpFailedError', msg: 'Changefeed aborted (unavailable).' });
    });

    test('a feed started amid writes from several connections misses nothing and repeats nothing', async () => {
      const t = await table();
      const writers = await Promise.all([1, 2, 3].map(() => r.connect({ host: '127.0.0.1', port: server.port })));
      let feed;
      let started;
      const feedStarted = new Promise((res) => { started = res; });
      const writing = writers.map(async (c, w) => {
        for (let i = 0; i < 120; i++) {
          const id = (i * 7 + w * 3) % 20;
          if (i === 40 && w === 0) started();
          if (i % 5 === 4) await t.get(id).delete().run(c);
          else await t.insert({ id, w, i }, { conflict: 'replace' }).run(c);
        }
      });
      await feedStarted;
      feed = await t.changes({ includeInitial: true, includeStates: true }).run(c1);
      const state = new Map();
      const apply = (change, strict) => {
        // Each change starts from the value the one before it left.
        const key = (change.old_val ?? change.new_val).id;
        if (strict) assert.deepEqual(change.old_val, state.get(key) ?? null, `change of ${key}`);
        if (change.new_val === null) state.delete(key);
        else state.set(key, change.new_val);
      };
      let row = await next(feed);
      assert.deepEqual(row, { state: 'initializing' });
      for (;;) {
        row = await next(feed, 'the initial values');
        if (row.state === 'ready') break;
        if (row.old_val !== undefined) {
          assert.ok(!target.ordered, `a change before the last initial value: ${JSON.stringify(row)}`);
          apply(row, false);
          continue;
        }
        if (target.ordered) assert.ok(!state.has(row.new_val.id), `initial value ${row.new_val.id} twice`);
        state.set(row.new_val.id, row.new_val);
      }
      await Promise.all(writing);
      await t.insert({ id: 'end' }).run(c2);
      for (const change of await untilMarker(feed, (v) => v.id === 'end')) apply(change, target.ordered);
      const final = await (await t.run(c1)).toArray();
      const expected = new Map(final.filter((d) => d.id !== 'end').map((d) => [d.id, d]));
      assert.deepEqual(new Map([...state].sort()), new Map([...expected].sort()));
      await feed.close();
      for (const c of writers) await c.close();
    });

    test('a feed ends with STOP or with its connection, and the server goes on', async () => {
      const t = await table();
      const conn = await r.connect({ host: '127.0.0.1', port: server.port });
      const open = await t.changes().run(conn);
      const pending = open.next().catch(() => null);  // a CONTINUE waits on the server
      await sleep(20);
      await conn.close({ noreplyWait: false });
      await pending;
      const stopped = await t.changes().run(c1);
      await stopped.close();
      await t.insert({ id: 1 }).run(c2);
      const fresh = await t.get(1).changes({ includeInitial: true }).run(c1);
      assert.deepEqual(await next(fresh), { new_val: { id: 1 } });
      await t.get(1).update({ x: 1 }).run(c2);
      assert.deepEqual(await next(fresh), { new_val: { id: 1, x: 1 }, old_val: { id: 1 } });
      await fresh.close();
    });
  });
}
