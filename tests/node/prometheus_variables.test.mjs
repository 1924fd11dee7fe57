// The app's rules for Prometheus panels and dashboard variables: the step,
// the legend, the frames as a table, and `$name` in queries and text.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {formatLegend, framesToTable, panelQueries, stepFor} from '../../public/app/prometheus.js';
import {customOptions, interpolate, kAll, panelUses, parseLabelValues, valuesFromParams,
        withValues} from '../../public/app/variables.js';

test('the step follows the width and the range, never below the minimum', () => {
  const day = 86400;
  assert.equal(stepFor(0, day, 1000), 120);          // 86.4 s a pixel, rounded up to 2m
  assert.equal(stepFor(0, 3600, 1200), 5);           // 3 s a pixel -> 5s
  assert.equal(stepFor(0, 3600, 1200, 30), 30);      // the minimum step wins
  assert.equal(stepFor(0, 60, 1200), 1);
  assert.equal(stepFor(0, 400 * day, 100), 4 * day); // beyond the table: whole days
});

test('legend formats fill in labels; without one the series is written out', () => {
  const labels = {__name__: 'up', job: 'plexora', instance: 'a:1'};
  assert.equal(formatLegend('{{instance}} {{job}}', labels), 'a:1 plexora');
  assert.equal(formatLegend('{{ job }}/{{missing}}', labels), 'plexora/');
  assert.equal(formatLegend('', labels), 'up{instance="a:1", job="plexora"}');
  assert.equal(formatLegend(undefined, {}), '{}');
});

test('frames become one table: range series on the union of times, instant ones as rows', () => {
  const queries = [{refId: 'A', legend: '{{job}}'}, {refId: 'B', legend: '{{job}}'}];
  const range = framesToTable([
    {refId: 'A', series: [{labels: {job: 'a'}, times: [10, 20], values: [1, 2]}]},
    {refId: 'B', series: [{labels: {job: 'a'}, times: [20, 30], values: [5, null]}]},
  ], queries);
  assert.deepEqual(range, {ok: true, table: {
    columns: [{name: 'Time', kind: 'time'}, {name: 'a', kind: 'number'}, {name: 'a (2)', kind: 'number'}],
    rows: [[10000, 1, null], [20000, 2, 5], [30000, null, null]]}});
  const instant = framesToTable([{series: [{labels: {job: 'x'}, times: [5], values: [7]},
                                           {labels: {job: 'y'}, times: [5], values: [null]}]}],
                                [{instant: true, legend: '{{job}}'}]);
  assert.deepEqual(instant.table.rows, [['x', 7], ['y', null]]);
  assert.deepEqual(framesToTable([{error: 'parse error: x', errorType: 'bad_data'}], [{refId: 'A'}]),
                   {ok: false, error: 'parse error: x'});
  assert.equal(framesToTable([{series: []}, {error: 'boom'}], queries).error, 'B: boom');
  assert.equal(framesToTable([{series: []}], [{}]).error, 'There is no data yet.');
});

test('variables: values from the address, defaults, and back into it', () => {
  const vars = [{name: 'job', kind: 'custom', options: 'a,b', multi: true, includeAll: true},
                {name: 'env', kind: 'custom', options: 'prod, dev'},
                {name: 'q', kind: 'text', default: 'hello'}];
  const opts = (v) => customOptions(v.options);
  const params = new URLSearchParams('var-job=a&var-job=b&x=1');
  assert.deepEqual(valuesFromParams(params, vars, opts), {job: ['a', 'b'], env: ['prod'], q: ['hello']});
  assert.deepEqual(valuesFromParams(new URLSearchParams('var-job=All&var-env=dev&var-env=prod'), vars, opts),
                   {job: [kAll], env: ['dev'], q: ['hello']});
  assert.equal(withValues('?from=now-1h&var-job=z', {job: [kAll], env: ['a b']}).toString(),
               'from=now-1h&var-job=All&var-env=a+b');
});

test('$name and ${name} are replaced: regex forms in queries, lists in text', () => {
  const values = {job: ['a.b', 'c'], one: ['x'], all: [kAll]};
  assert.equal(interpolate('up{job=~"$job"}', values, {regex: true}), 'up{job=~"(a\\.b|c)"}');
  assert.equal(interpolate('rate(${one}_total[5m]) $one', values, {regex: true}), 'rate(x_total[5m]) x');
  assert.equal(interpolate('up{job=~"$all"}', values, {regex: true}), 'up{job=~".*"}');
  assert.equal(interpolate('Jobs: $job, $all, $unknown, $$', values, {all: {all: ['p', 'q']}}),
               'Jobs: a.b, c, p, q, $unknown, $$');
  assert.equal(interpolate('$jobs', values), '$jobs');
  assert.ok(panelUses({title: 'x', data: {queries: [{expr: 'up{job="$job"}'}]}}, new Set(['job'])));
  assert.ok(!panelUses({title: '$other'}, new Set(['job'])));
  assert.deepEqual(panelQueries({queries: [{expr: 'up{job=~"$job"}'}, {expr: ' '}]},
                                (t, o) => interpolate(t, values, o)),
                   [{refId: 'A', expr: 'up{job=~"(a\\.b|c)"}', legend: '', instant: false}]);
});

test('label_values queries are read; anything else is not', () => {
  assert.deepEqual(parseLabelValues('label_values(up, job)'), {metric: 'up', label: 'job'});
  assert.deepEqual(parseLabelValues(' label_values(job) '), {metric: '', label: 'job'});
  assert.deepEqual(parseLabelValues('label_values(up{env="x"}, instance)'),
                   {metric: 'up{env="x"}', label: 'instance'});
  assert.equal(parseLabelValues('up'), null);
});
