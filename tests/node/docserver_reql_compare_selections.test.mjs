// Table slices, grouping, the endless r.range(), r.minval and r.maxval as
// values, and secondary indexes, on the document server and on a real
// RethinkDB 2.4.4 side by side: each case must give the same value, or the
// same error class and message, on both. Without a real server
// (PLEXORA_TEST_RETHINKDB, else `rethinkdb` on PATH) the suite is skipped,
// saying so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, RealServer, realServerMissing } from './docserver_helper.mjs';
import { answer } from './differential.mjs';

// This suite compares with the real server on its own; its differential
// run would only repeat it.
const skip = process.env.PLEXORA_TEST_DIFFERENTIAL === '1'
  ? 'compares with the real RethinkDB in its plain run already'
  : realServerMissing() ?? false;

const db = r.db('test');
const S = () => db.table('slices');
const G = () => db.table('groups');
const M = () => db.table('extremes');
const X = () => db.table('indexed');

async function setUp(conn) {
  for (const name of ['slices', 'groups', 'extremes', 'indexed']) await db.tableCreate(name).run(conn);
  await S().indexCreate('a').run(conn);
  await S().indexCreate('b').run(conn);
  await S().indexCreate('m', { multi: true }).run(conn);
  // Index values that hold an extreme: no row is in these indexes.
  await M().indexCreate('low', (d) => [d('a'), r.minval]).run(conn);
  await M().indexCreate('high', (d) => r.branch(d('a').eq(1), r.maxval, d('a'))).run(conn);
  await X().indexCreate('a').run(conn);
  await X().indexCreate('b').run(conn);
  await X().indexCreate('m', { multi: true }).run(conn);
  for (const t of [S(), M(), X()]) await t.indexWait().run(conn);
  await S().insert([
    { id: 1, a: 1, b: 2, m: [1, 2] }, { id: 2, a: 1, b: 3, m: [2] }, { id: 3, a: 2, m: [] },
    { id: 4, a: null, b: 1 }, { id: 5, b: null },
  ]).run(conn);
  await G().insert([
    { id: 1, a: 1, b: 2, c: [1, 2] }, { id: 2, a: 1, b: 3, c: [2] }, { id: 3, a: 2, c: [] },
    { id: 4, a: null, b: 1 }, { id: 5, b: 5 }, { id: 6, a: 3 },
  ]).run(conn);
  await M().insert([{ id: 1, a: 1 }, { id: 2, a: 2 }]).run(conn);
  await X().insert([{ id: 1, a: 1, b: 2, m: [1, 2] }, { id: 2, a: 2, m: [2] }]).run(conn);
}

const rows = () => r.expr([{ a: 1, b: 2 }, { a: 1, b: 3 }, { a: 2 }, { a: null, b: 1 }, { b: 5 }, { a: 3 }]);

// Each case: [name, () => query]. Every answer is compared in order: the
// cases order what a table scan would not.
const cases = [
  // Slices: BETWEEN and indexed ORDER_BY in either order, and what may follow.
  ['between then order by the same index', () => S().between(r.minval, r.maxval).orderBy({ index: 'id' })],
  ['between then order by it descending', () => S().between(2, 4).orderBy({ index: r.desc('id') })],
  ['between on an index then order by it', () => S().between(1, 3, { index: 'a' }).orderBy({ index: 'a' })],
  ['between on a multi index then order by it', () => S().between(1, 3, { index: 'm' }).orderBy({ index: 'm' })('id')],
  ['between then order by another index', () => S().between(1, 3, { index: 'a' }).orderBy({ index: 'id' })],
  ['order by an index then between on it', () => S().orderBy({ index: 'a' }).between(1, 2)],
  ['order by descending then between with bounds',
    () => S().orderBy({ index: r.desc('id') }).between(2, 4, { leftBound: 'open', rightBound: 'closed' })('id')],
  ['order by then between to the top', () => S().orderBy({ index: 'b' }).between(r.minval, 3)('id')],
  ['order by then between on another index', () => S().orderBy({ index: 'a' }).between(1, 3, { index: 'b' })],
  ['order by then between on the primary key named', () => S().orderBy({ index: 'a' }).between(1, 3, { index: 'id' })],
  ['two betweens', () => S().between(1, 4).between(2, 3)],
  ['two indexed order_bys', () => S().orderBy({ index: 'a' }).orderBy({ index: 'b' })],
  ['indexed order_by after a filter', () => S().filter({ a: 1 }).orderBy({ index: 'id' })],
  ['indexed order_by after a limit', () => S().between(1, 5).limit(2).orderBy({ index: 'id' })],
  ['indexed order_by on an array', () => r.expr([{ id: 1 }]).orderBy({ index: 'id' })],
  ['indexed order_by on a single selection', () => S().get(1).orderBy({ index: 'id' })],
  ['index order first, then the fields', () => S().orderBy(r.desc('id'), { index: 'a' })('id')],
  ['between, index order, then the fields', () => S().between(1, 5, { index: 'b' }).orderBy(r.desc('id'), { index: 'b' })('id')],
  ['distinct of an index after between on it', () => S().between(r.minval, r.maxval, { index: 'a' }).distinct({ index: 'a' })],
  ['distinct of a multi index keeps to the range', () => S().between(1, 2, { index: 'm' }).distinct({ index: 'm' })],
  ['distinct of an index ordered descending', () => S().orderBy({ index: r.desc('a') }).distinct({ index: 'a' })],
  ['distinct of another index after between', () => S().between(r.minval, r.maxval).distinct({ index: 'a' })],
  ['distinct of an index after a filter', () => S().filter({ a: 1 }).distinct({ index: 'a' })],
  ['between after get_all', () => S().getAll(1, { index: 'a' }).between(1, 2)],
  ['between after a limit', () => S().limit(2).between(1, 2)],
  ['between on an array', () => r.expr([1, 2]).between(1, 2)],
  ['between on null', () => r.expr(null).between(1, 2)],
  ['between on a single selection', () => S().get(1).between(1, 2)],
  ['between on a missing row', () => S().get(9).between(1, 2)],
  ['get on a single selection', () => S().get(1).get(1)],
  ['an update through a slice', () => S().between(1, 3).orderBy({ index: 'id' }).update({ z: 1 })],
  ['type of slices', () => r.expr([
    S().orderBy({ index: 'a' }).typeOf(), S().between(1, 2).typeOf(),
    S().orderBy({ index: 'id' }).between(1, 3).typeOf(), S().between(1, 3).orderBy({ index: 'id' }).typeOf(),
    S().orderBy({ index: 'id' }).between(1, 3).limit(1).typeOf(), S().orderBy('b', { index: 'a' }).typeOf(),
    S().orderBy({ index: 'id' }).skip(1).typeOf(), S().between(1, 2, { index: 'm' }).distinct({ index: 'm' }).typeOf(),
    S().between(1, 5).orderBy(r.desc('b')).typeOf(),
  ])],
  // The kinds of values a type error names, and how it shows them.
  ['a table slice in a type error', () => S().between(1, 3).add(1)],
  ['an ordered slice in a type error', () => S().orderBy({ index: 'a' }).add(1)],
  ['a selection in a type error', () => S().filter({ a: 1 }).add(1)],
  ['a get_all in a type error', () => S().getAll(1).add(1)],
  ['a table in a type error', () => S().add(1)],
  ['a database in a type error', () => db.add(1)],
  ['a stream in a type error', () => S().map(r.row).add(1)],
  ['a stream where a selection must be', () => S().map(r.row).update({ a: 1 })],
  ['a function in a type error', () => r.expr(1).add((x) => x)],
  ['a slice as an argument', () => S().get(S().between(1, 2))],
  ['coercing a slice', () => S().between(1, 2).coerceTo('number')],
  ['coercing an unindexed order_by', () => S().orderBy('a').coerceTo('number')],

  // Grouping.
  ['sum leaves out a group without the field', () => G().group('a').sum('b')],
  ['sum of a group of nulls is no group', () => r.expr([{ a: 1, b: null }]).group('a').sum('b')],
  ['sum by a function skips missing fields', () => rows().group('a').sum(r.row('b'))],
  ['avg of groups', () => G().group('a').avg('b')],
  ['avg skips nulls', () => rows().group('a').map(r.row('b').default(null)).avg()],
  ['min leaves out empty groups', () => rows().group('a').min('b')],
  ['max leaves out empty groups', () => rows().group('a').max('b')],
  ['count of a value leaves out groups without it', () => rows().group('a').count('b')],
  ['count with a predicate leaves out groups without a match', () => rows().group('a').count(r.row('b').gt(2))],
  ['group by a field and null', () => rows().group('a', null)],
  ['group by null', () => rows().group(null).count()],
  ['group by a field and null, counted', () => G().group('a', null).count()],
  ['group multi over two fields', () => r.expr([{ c: [1, 2], d: [3, 4] }, { c: [], d: 5 }]).group('c', 'd', { multi: true }).count()],
  ['group multi takes any truthy value', () => r.expr([{ c: [1, 2] }]).group('c', { multi: 'x' }).count()],
  ['group multi of null is off', () => r.expr([{ c: [1, 2] }]).group('c', { multi: null }).count()],
  ['group multi on a table', () => G().group('c', { multi: true }).count()],
  ['grouped data coerced to an array', () => rows().group('a').count().coerceTo('array')],
  ['grouped data coerced to an object', () => rows().group('a').count().coerceTo('object')],
  ['grouped data coerced to a string', () => rows().group('a').count().coerceTo('string')],
  ['a grouped stream coerced to an array', () => rows().group('a').coerceTo('array')],
  ['arithmetic on grouped data', () => rows().group('a').count().add(1)],
  ['grouped data as JSON text', () => rows().group('a').count().toJsonString()],
  ['grouped data inside an object', () => r.expr({ x: rows().group('a').count() })],
  ['grouped data as a second argument', () => r.expr([1]).add(rows().group('a').count())],
  ['a grouped stream inside an object', () => r.expr({ x: rows().group('a') })],
  ['ungroup of an array', () => r.expr([1]).ungroup()],
  ['group of grouped data', () => rows().group('a').group('b')],

  // r.range() without an end.
  ['an endless range, limited', () => r.range().limit(4)],
  ['an endless range mapped, limited', () => r.range().map((x) => x.mul(2)).limit(3)],
  ['an endless range filtered, limited', () => r.range().filter((x) => x.gt(5)).limit(2)],
  ['an endless range skipped, limited', () => r.range().skip(3).limit(2)],
  ['an endless range filtered, skipped, limited', () => r.range().filter((x) => x.mod(2).eq(0)).skip(2).limit(2)],
  ['an endless range concat_mapped, limited', () => r.range().concatMap((x) => [x, x]).limit(5)],
  ['an endless range sliced', () => r.range().slice(2, 5)],
  ['an endless range sliced without an end, limited', () => r.range().slice(2).limit(2)],
  ['an endless range limited to nothing', () => r.range().limit(0)],
  ['an endless range mapped with an array', () => r.range().map(r.range(3), (a, b) => a.add(b))],
  ['facts of an endless range', () => r.expr([r.range().typeOf(), r.range().isEmpty()])],
  ['counting an endless range', () => r.range().count()],
  ['nth of an endless range', () => r.range().nth(3)],
  ['an endless range as an array', () => r.range().coerceTo('array')],
  ['ordering an endless range', () => r.range().orderBy(r.desc(r.row))],
  ['an endless range as a value', () => r.range().add(1)],
  ['an endless range in an array', () => r.expr([r.range()])],
  ['an endless range with a negative slice', () => r.range().slice(-2)],

  // r.minval and r.maxval as values.
  ['r.minval as the answer', () => r.minval],
  ['r.maxval as the answer', () => r.maxval],
  ['r.minval in an array', () => r.expr([1, r.minval])],
  ['r.maxval in an object', () => r.expr({ a: r.maxval })],
  ['r.minval as JSON text', () => r.minval.toJsonString()],
  ['r.maxval coerced to a string', () => r.maxval.coerceTo('string')],
  ['r.minval from a default', () => r.expr(null).default(r.minval)],
  ['r.minval ordered', () => r.expr([1, r.minval]).orderBy(r.row)],
  ['r.minval as a group', () => r.expr([{ a: 1 }]).group(() => r.minval).count()],
  ['facts of the extremes', () => r.expr([r.minval.typeOf(), r.maxval.typeOf(), r.minval.info(),
    r.minval.lt(null), r.maxval.gt('z'), r.minval.lt(r.maxval), r.expr([r.maxval, 1]).contains(r.minval)])],
  ['r.minval in arithmetic', () => r.minval.add(1)],
  ['r.minval as a sequence', () => r.minval.count()],
  ['a document holding r.minval', () => M().insert({ id: 9, v: r.minval })],
  ['r.minval as a primary key', () => M().insert({ id: r.minval })],
  ['an update to r.maxval', () => M().get(1).update({ v: r.maxval })],
  ['get of r.minval', () => M().get(r.minval)],
  ['get_all of r.minval', () => M().getAll(r.minval)],
  ['get_all of r.maxval on an index', () => M().getAll(r.maxval, { index: 'high' })],
  ['get_all of a key holding r.minval', () => M().getAll([1, r.minval], { index: 'low' })],
  ['between keys holding the extremes', () => M().between([1, r.minval], [1, r.maxval], { index: 'low' })],
  ['an index function giving r.maxval', () => M().between(r.minval, r.maxval, { index: 'high' })('id')],

  // Secondary indexes.
  ['index_rename of a missing index', () => X().indexRename('zz', 'q')],
  ['index_rename onto an index', () => X().indexRename('a', 'b')],
  ['index_rename of a missing index onto itself', () => X().indexRename('zz', 'zz')],
  ['index_rename of an index onto itself', () => X().indexRename('b', 'b')],
  ['index_rename of the primary key', () => X().indexRename('id', 'q')],
  ['index_rename onto the primary key', () => X().indexRename('b', 'id')],
  ['index_rename with a truthy overwrite', () => X().indexRename('a', 'b', { overwrite: 'yes' })],
  ['index_rename with a null overwrite', () => X().indexRename('b', 'm', { overwrite: null })],
  ['the indexes after renaming', () => X().indexList()],
  ['index_create from an index_status function', () => X().indexCreate('again', X().indexStatus('b').nth(0)('function'))],
  ['index_create keeps multi from the function', () => X().indexCreate('multi_again', X().indexStatus('m').nth(0)('function'))],
  ['index_create overrides multi from the function',
    () => X().indexCreate('single_again', X().indexStatus('m').nth(0)('function'), { multi: false })],
  ['index_wait on the new ones', () => X().indexWait('again', 'multi_again', 'single_again').map((i) => i.without('function', 'query'))],
  ['reads through the new ones', () => r.expr([
    X().getAll(1, { index: 'again' })('id').coerceTo('array'),
    X().getAll(2, { index: 'multi_again' })('id').orderBy(r.row),
    X().getAll([1, 2], { index: 'single_again' })('id').coerceTo('array')])],
  ['index_create from other bytes', () => X().indexCreate('bad', r.binary(Buffer.from('xyz')))],
  ['index_create from a string', () => X().indexCreate('bad', 'x')],
  ['index_create from a number', () => X().indexCreate('bad', 1)],
];

describe('the document server answers slices, groups, extremes and indexes as RethinkDB 2.4.4 does', { skip }, () => {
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

  const strip = ({ raw, ...rest }) => rest;
  for (const [name, query] of cases) {
    test(name, async () => {
      const theirs = await answer(query(), realConn, {}, { ordered: true });
      const mine = await answer(query(), docConn, {}, { ordered: true });
      assert.deepEqual(strip(mine), strip(theirs));
    });
  }

  // The driver reads an endless stream a batch at a time; both servers go
  // on as far as it asks.
  test('an endless range as a cursor', async () => {
    for (const [query, first] of [[r.range(), 0], [r.range().skip(5), 5]]) {
      const got = {};
      for (const [side, conn] of [['doc', docConn], ['real', realConn]]) {
        const cursor = await query.run(conn);
        const seen = [];
        for (let i = 0; i < 2500; i++) seen.push(await cursor.next());
        await cursor.close();
        got[side] = seen;
      }
      assert.deepEqual(got.doc, got.real);
      assert.deepEqual(got.doc.slice(0, 3), [first, first + 1, first + 2]);
      assert.equal(got.doc[2499], first + 2499);
    }
  });
});
