// How panels write their numbers: each scaled unit at the edges of its
// steps, the digits a panel asks for, and units the app does not know.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {decimalsOf, formatSeriesUnits, formatValue, parseSeriesUnits, seriesAxes} from '../../public/app/units.js';

test('known units scale at their steps, others follow the number as typed', () => {
  const cases = [
    [0, 'bytes', null, '0 B'], [1023, 'bytes', null, '1,023 B'], [1024, 'bytes', null, '1 KiB'],
    [1536, 'B', null, '1.5 KiB'], [5 * 1024 ** 2, 'bytes', null, '5 MiB'], [3.25 * 1024 ** 3, 'Bytes', null, '3.3 GiB'],
    [-2048, 'bytes', null, '-2 KiB'], [2 ** 70, 'bytes', null, '1,024 EiB'],
    [0.25, 's', null, '250 ms'], [0, 's', null, '0 s'], [59, 's', null, '59 s'], [90, 'seconds', null, '1.5 min'],
    [7200, 's', null, '2 h'], [250, 'ms', null, '250 ms'], [1500, 'ms', null, '1.5 s'], [0.0015, 's', null, '1.5 ms'],
    [12.5, 'percent', null, '12.5%'], [12.5, '%', null, '12.5 %'],
    [999, 'short', null, '999'], [1234, 'short', null, '1.2k'], [3_400_000, 'short', null, '3.4M'],
    [-5_600_000_000, 'short', null, '-5.6B'], [12.3456, 'short', null, '12.3456'],
    [1234.5678, '', null, '1,234.5678'], [3, 'orders', null, '3 orders'], [null, 'bytes', null, '—'],
    [Infinity, 's', null, '∞'], [2048, 'b', null, '2,048 b'], ['up', 'bytes', null, 'up bytes'],
  ];
  for (const [v, unit, decimals, want] of cases) {
    assert.equal(formatValue(v, unit, decimals), want, `${v} ${unit}`);
  }
});

test('a panel\'s decimals fix the digits after the point, scaled or not', () => {
  const cases = [
    [1536, 'bytes', 0, '2 KiB'], [1536, 'bytes', 3, '1.500 KiB'], [1234.5678, '', 2, '1,234.57'],
    [3_456_789, 'short', 2, '3.46M'], [90, 's', 0, '2 min'], [12, 'percent', 1, '12.0%'], [7, '°C', 2, '7.00 °C'],
  ];
  for (const [v, unit, decimals, want] of cases) {
    assert.equal(formatValue(v, unit, decimals), want, `${v} ${unit} ${decimals}`);
  }
  // What a stored dashboard may hold: only whole numbers 0–10 count.
  assert.deepEqual([0, 10, 11, -1, 1.5, '2', null, undefined].map(decimalsOf), [0, 10, null, null, null, null, null, null]);
});

test('series of two units share a left and a right axis; their units are typed as name=unit', () => {
  const cases = [
    [['cpu', 'mem'], '%', {}, {units: ['%', '%'], left: '%', right: null, scales: ['y', 'y']}],
    [['used', 'latency'], 'bytes', {latency: 's'}, {units: ['bytes', 's'], left: 'bytes', right: 's', scales: ['y', 'y2']}],
    [['latency', 'used', 'errors'], 'bytes', {latency: 's', errors: 'percent'},
     {units: ['s', 'bytes', 'percent'], left: 's', right: 'bytes', scales: ['y', 'y2', 'y2']}],
    [['a'], '', {}, {units: [''], left: '', right: null, scales: ['y']}],
    // Stored by another client: anything but an object of texts is no unit.
    [['0', 'b'], 's', 'ms', {units: ['s', 's'], left: 's', right: null, scales: ['y', 'y']}],
    [['a', 'b'], 's', {a: 5, b: 'ms'}, {units: ['s', 'ms'], left: 's', right: 'ms', scales: ['y', 'y2']}],
  ];
  for (const [names, unit, per, want] of cases) assert.deepEqual(seriesAxes(names, unit, per), want, names.join());

  assert.deepEqual(parseSeriesUnits(' latency = s , p=a=b=percent,, '), {ok: true, units: {'latency': 's', 'p=a=b': 'percent'}});
  assert.deepEqual(parseSeriesUnits(''), {ok: true, units: {}});
  for (const bad of ['latency', 'latency=', '=s']) assert.equal(parseSeriesUnits(bad).ok, false, bad);
  assert.equal(formatSeriesUnits({latency: 's', errors: 'percent'}), 'latency=s, errors=percent');
  assert.equal(formatSeriesUnits('s'), '');
  assert.deepEqual(parseSeriesUnits(formatSeriesUnits({latency: 's', x: '°C'})).units, {latency: 's', x: '°C'});
});
