// The cases the document server is compared on with a real RethinkDB, and
// the tables they read (created by setUp on each server).
import r from 'rethinkdb';

const people = [
  { id: 1, name: 'Ann', age: 31, team: 'red', tags: ['a', 'b'], score: 5 },
  { id: 2, name: 'Bob', age: 25, team: 'blue', tags: ['b'], score: 7 },
  { id: 3, name: 'Cat', age: 31, team: 'red', tags: [], score: null },
  { id: 4, name: 'Dan', age: 40, team: 'green', tags: ['c', 'a'] },
  { id: 5, name: 'Eve', age: 25, team: 'blue', tags: ['c'], score: 1 },
];
const teams = [
  { id: 'red', boss: 1 }, { id: 'blue', boss: 2 }, { id: 'gray', boss: 9 },
];

export async function setUp(conn) {
  await r.db('test').tableCreate('people').run(conn);
  await r.db('test').tableCreate('teams').run(conn);
  await r.db('test').table('people').indexCreate('team').run(conn);
  await r.db('test').table('people').indexCreate('tags', { multi: true }).run(conn);
  await r.db('test').table('people').indexWait().run(conn);
  await r.db('test').table('people').insert(people).run(conn);
  await r.db('test').table('teams').insert(teams).run(conn);
  await r.db('test').tableCreate('scratch').run(conn);
  await r.db('test').tableCreate('soft', { durability: 'soft' }).run(conn);
}

const P = () => r.db('test').table('people');
const T = () => r.db('test').table('teams');
const S = () => r.db('test').table('scratch');

// Each case: [name, () => query, run options]. Sequences of a table come back in an
// order the real server does not promise, so they are ordered first.
export const cases = [
  // Strings count code points, not bytes.
  ['count of a string', () => r.expr('こんにちは').count()],
  ['slice of a string', () => r.expr('こんにちは').slice(1, 3)],
  ['split on blanks', () => r.expr('  a b\tc  ').split()],
  ['split on a separator', () => r.expr('a,b,,c').split(',')],
  ['split with a limit', () => r.expr('a,b,,c').split(',', 2)],
  ['split into characters', () => r.expr('aé日').split('')],
  ['split blanks with a limit', () => r.expr('a b c d').split(null, 2)],
  ['upcase of non-ASCII', () => r.expr('straße é').upcase()],
  ['match offsets in code points', () => r.expr('日本語abc').match('a(b)')],
  // Non-existence errors of arithmetic on null are caught by default.
  ['null plus a number', () => r.expr(null).add(5)],
  ['default catches null arithmetic', () => r.expr(null).add(5).default(2)],
  ['default catches a missing field in arithmetic',
    () => r.expr({}).getField('x').mul(2).default(0)],
  // Arrays.
  ['prepend', () => r.expr([2, 3]).prepend(1)],
  ['insert_at', () => r.expr([1, 3]).insertAt(1, 2)],
  ['insert_at past the end', () => r.expr([1, 3]).insertAt(5, 2)],
  ['delete_at', () => r.expr([1, 2, 3, 4]).deleteAt(1)],
  ['delete_at a range', () => r.expr([1, 2, 3, 4]).deleteAt(1, 3)],
  ['delete_at from the end', () => r.expr([1, 2, 3, 4]).deleteAt(-1)],
  ['change_at', () => r.expr([1, 2, 3]).changeAt(1, 'x')],
  ['splice_at', () => r.expr([1, 4]).spliceAt(1, [2, 3])],
  ['offsets_of a value', () => r.expr(['a', 'b', 'a']).offsetsOf('a')],
  ['offsets_of a function', () => r.expr([1, 5, 2, 7]).offsetsOf((x) => x.gt(3))],
  ['set_insert', () => r.expr([1, 2, 2]).setInsert(3)],
  ['set_insert of a member', () => r.expr([1, 2]).setInsert(2)],
  ['set_union', () => r.expr([1, 2, 2]).setUnion([2, 3, 1])],
  ['set_intersection', () => r.expr([1, 2, 2, 3]).setIntersection([2, 3, 4])],
  ['set_difference', () => r.expr([1, 2, 2, 3]).setDifference([2])],
  ['with_fields', () => r.expr([{ a: 1, b: 2 }, { a: 3 }, { a: null, b: 1 }]).withFields('a', 'b')],
  ['zip', () => r.expr([{ left: { a: 1 }, right: { b: 2 } }]).zip()],
  ['sample of everything', () => r.expr([1, 2, 3]).sample(5).count()],
  ['contains several values', () => r.expr([1, 2, 3]).contains(1, 3)],
  ['contains several values, one missing', () => r.expr([1, 2, 3]).contains(1, 4)],
  ['contains with a function', () => r.expr([1, 2, 3]).contains((x) => x.gt(2))],
  // Math.
  ['round', () => r.expr([r.round(2.5), r.round(-2.5), r.round(1.4)])],
  ['ceil and floor', () => r.expr([r.ceil(1.2), r.floor(-1.2), r.ceil(-0.5)])],
  ['round of a string', () => r.round('x')],
  ['bit operations',
    () => r.expr([r.expr(12).bitAnd(10), r.expr(12).bitOr(3), r.expr(12).bitXor(10),
      r.expr(5).bitNot(), r.expr(3).bitSal(4), r.expr(-16).bitSar(2)])],
  ['random integer in a range', () => r.random(3, 4)],
  ['random float', () => r.random(1, 2, { float: true }).ge(1)],
  ['args', () => r.add(r.args([1, 2, 3]))],
  ['args of the wrong number', () => r.add(r.args([]))],
  ['coerce to bool', () => r.expr([r.expr('x').coerceTo('bool'), r.expr(null).coerceTo('bool')])],
  ['uuid from a name', () => r.uuid('plexora')],
  ['info of a number', () => r.expr(1).info()],
  ['info of a string', () => r.expr('x').info()],
  ['info of an array', () => r.expr([1]).info()],
  // Aggregation.
  ['group then count', () => P().group('team').count()],
  ['group by a function then sum', () => P().group((p) => p('age').gt(30)).sum('age')],
  ['group by two fields', () => P().group('team', 'age').count()],
  ['group with an index', () => P().group({ index: 'team' }).count()],
  ['group multi', () => P().group('tags', { multi: true }).count()],
  ['group rows', () => P().orderBy('id').group('team')],
  ['group then ungroup', () => P().group('team').count().ungroup().orderBy('group')],
  ['group then max', () => P().group('team').max('age')],
  ['group then avg', () => P().group('team').avg('age')],
  ['group then map then reduce',
    () => P().group('team').map((p) => p('age')).reduce((a, b) => a.add(b))],
  ['group then filter', () => P().group('team').filter((p) => p('age').gt(30)).count()],
  ['group then order_by and limit', () => P().group('team').orderBy('name').limit(1)('name')],
  ['a field of each reduction', () => P().group('team').max('age')('name')],
  ['group then pluck', () => P().orderBy('id').group('age').pluck('name')],
  ['eq_join ordered', () => T().eqJoin('boss', P(), { ordered: true })('left')('id')],
  ['reduce', () => r.expr([1, 2, 3, 4]).reduce((a, b) => a.add(b))],
  ['reduce of nothing', () => r.expr([]).reduce((a, b) => a.add(b))],
  ['fold', () => r.expr([1, 2, 3]).fold(10, (acc, x) => acc.add(x))],
  ['fold with emit',
    () => r.expr([1, 2, 3]).fold(0, (acc, x) => acc.add(x), { emit: (o, x, n) => [n] })],
  ['min and max', () => r.expr([r.expr([3, 1, 2]).min(), r.expr([3, 1, 2]).max()])],
  ['min of a field', () => P().min('age')('name')],
  ['max by a function', () => P().max((p) => p('age').mul(-1))('name')],
  ['max of nothing', () => r.expr([]).max()],
  ['avg', () => r.expr([1, 2, 3, 4]).avg()],
  ['avg of nothing', () => r.expr([]).avg()],
  ['min with an index', () => P().min({ index: 'team' })('id')],
  ['count with a function on a table', () => P().count((p) => p('age').gt(30))],
  ['count with a value on a table', () => P()('age').count(25)],
  ['distinct with an index', () => P().distinct({ index: 'team' })],
  // Joins.
  ['eq_join', () => P().eqJoin('team', T()).orderBy(r.row('left')('id'))],
  ['eq_join then zip', () => P().eqJoin('team', T()).zip().orderBy('name')('name')],
  ['eq_join with an index', () => T().eqJoin('id', P(), { index: 'team' }).zip().orderBy('name')],
  ['inner_join', () => T().innerJoin(P(), (t, p) => t('boss').eq(p('id'))).zip().orderBy('id')],
  ['outer_join', () => T().outerJoin(P(), (t, p) => t('boss').eq(p('id'))).orderBy(r.row('left')('id'))],
  // Times.
  ['r.time with a zone', () => r.time(2024, 2, 29, 13, 5, 7.25, '+02:00')],
  ['r.time date only', () => r.time(2024, 2, 29, 'Z')],
  ['time parts', () => {
    const t = r.time(2024, 2, 29, 13, 5, 7.25, '-03:30');
    return r.expr([t.year(), t.month(), t.day(), t.dayOfWeek(), t.dayOfYear(), t.hours(),
      t.minutes(), t.seconds(), t.timezone(), t.timeOfDay()]);
  }],
  ['date', () => r.time(2024, 2, 29, 13, 5, 7, '+02:00').date()],
  ['during', () => r.epochTime(10).during(r.epochTime(5), r.epochTime(10))],
  ['during closed on the right',
    () => r.epochTime(10).during(r.epochTime(5), r.epochTime(10), { rightBound: 'closed' })],
  ['month and day constants', () => r.expr([r.monday, r.sunday, r.january, r.december])],
  ['to_iso8601 of whole seconds', () => r.epochTime(0).toISO8601()],
  ['time arithmetic', () => r.epochTime(1000000000).add(0.25).toEpochTime()],
  // Values the real server refuses.
  ['to_json_string sorts keys', () => r.expr({ b: 1, a: { d: 1, c: 2 } }).toJsonString()],
  ['a bare literal', () => r.literal({ a: 1 })],
  ['min_batch_rows is a known option', () => r.expr(1), { minBatchRows: 2 }],
  ['array_limit', () => r.expr([1, 2, 3]).append(4), { arrayLimit: 3 }],
  // Sequences and selections.
  ['type_of a between', () => P().between(1, 3).typeOf()],
  ['between on a multi index', () => P().between('a', 'b', { index: 'tags', rightBound: 'closed' })('id').orderBy(r.row)],
  ['map over two sequences', () => r.map([1, 2, 3], [10, 20, 30], (a, b) => a.add(b))],
  ['slice of a binary', () => r.binary(Buffer.from('hello')).slice(1, 3)],
  ['slice of a stream from the end', () => P().orderBy({ index: 'id' }).slice(-2)('id')],
  ['union with interleave false', () => r.expr([1, 2]).union([3], { interleave: false })],
  ['union with a bad interleave', () => r.expr([1, 2]).union([3], { interleave: 'x' })],
  ['order_by puts null before missing',
    () => r.expr([{ id: 1, a: null }, { id: 2 }, { id: 3, a: 0 }]).orderBy('a')('id')],
  ['table config durability', () => r.db('test').table('soft').config()('durability')],
  ['get_field of a non-object', () => r.expr(1)('a')],
  ['binary in an error', () => r.binary(Buffer.from('x')).add(1)],
  ['time arithmetic keeps its digits', () => r.epochTime(1000000000).add(0.0000002).toEpochTime()],
  ['time minus a number', () => r.epochTime(1000000000.123).sub(0.1).toEpochTime()],
  ['times subtract to seconds', () => r.epochTime(1000000000.5).sub(r.epochTime(0.25))],
  ['info of a table', () => P().info().without('id', 'db', 'doc_count_estimates')],
  ['config of a table', () => P().config().without('id', 'shards')],
  ['a long array in a query', () => r.expr([1, 2, 3, 4]).count(), { arrayLimit: 3 }],
  ['a table created soft', () => r.db('test').tableCreate('soft2', { durability: 'soft' })('config_changes')(0)('new_val').without('id', 'shards')],
  ['info of a selection', () => P().filter({ id: 1 }).info().without('table')],
  ['info of a single selection', () => P().get(1).info().without('table')],
  ['status of a table', () => P().status().without('id', 'shards', 'raft_leader')],
  ['wait on a table', () => P().wait()],
  // Writes, each on the scratch table.
  ['primary key with a NUL', () => S().insert({ id: 'a\u0000b' })],
  ['minval in a document', () => S().insert({ id: 'm', v: r.minval })],
  ['insert many then count', () => S().insert([{ id: 1, n: 1 }, { id: 2, n: 2 }, { id: 3, n: 'x' }])],
  ['an error in one update is counted', () => S().update((d) => ({ n: d('n').add(1) }))],
  ['a non-atomic update is refused',
    () => S().get(1).update((d) => ({ n: S().get(2)('n') }))],
  ['non_atomic lets it run',
    () => S().get(1).update((d) => ({ n: S().get(2)('n') }), { nonAtomic: true })],
  ['the scratch table after', () => S().orderBy('id')],
  ['delete returns counts', () => S().delete()],
];

