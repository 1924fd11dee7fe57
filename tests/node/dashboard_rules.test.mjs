// The pure rules behind the dashboard page: the grid's moves and pushes,
// the key steps, the model's repair of loaded objects, imported files and
// the thresholds field, as tables of cases.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {normalizeDashboard, parseThresholds, readImported, slugOf} from '../../public/app/dashboard_model.js';
import {keyStep, overlaps, pack, place} from '../../public/app/grid.js';

const L = (x, y, w, h) => ({x, y, w, h});

test('placing a panel pushes the ones it lands on down, never sideways, and keeps the grid clear', () => {
  const cases = [
    {name: 'into free space: nothing moves',
     items: {a: L(0, 0, 4, 2), b: L(4, 0, 4, 2)}, id: 'a', to: L(8, 0, 4, 2),
     want: {a: L(8, 0, 4, 2), b: L(4, 0, 4, 2)}},
    {name: 'onto another: it goes below',
     items: {a: L(0, 0, 4, 2), b: L(4, 0, 4, 2)}, id: 'a', to: L(2, 0, 4, 2),
     want: {a: L(2, 0, 4, 2), b: L(4, 2, 4, 2)}},
    {name: 'a push goes on down the column',
     items: {a: L(0, 0, 6, 2), b: L(0, 2, 6, 2), c: L(0, 4, 6, 2)}, id: 'a', to: L(0, 1, 6, 3),
     want: {a: L(0, 1, 6, 3), b: L(0, 4, 6, 2), c: L(0, 6, 6, 2)}},
    {name: 'out of the grid: held at its edges',
     items: {a: L(0, 0, 4, 2)}, id: 'a', to: L(10, -3, 4, 2), want: {a: L(8, 0, 4, 2)}},
    {name: 'sizes are held to 1..12 wide and 1..40 high',
     items: {a: L(0, 0, 4, 2)}, id: 'a', to: L(0, 0, 20, 0), want: {a: L(0, 0, 12, 1)}},
  ];
  for (const c of cases) {
    const got = place(Object.entries(c.items).map(([id, layout]) => ({id, layout})), c.id, c.to);
    assert.deepEqual(Object.fromEntries(got), c.want, c.name);
    const all = [...got.values()];
    for (let i = 0; i < all.length; i++) {
      for (let j = i + 1; j < all.length; j++) assert.ok(!overlaps(all[i], all[j]), `${c.name}: no overlap`);
    }
  }
});

test('arrow keys move a panel by a cell, shift and arrows resize it', () => {
  const at = L(2, 3, 4, 2);
  const cases = [
    ['ArrowLeft', false, L(1, 3, 4, 2)], ['ArrowRight', false, L(3, 3, 4, 2)],
    ['ArrowUp', false, L(2, 2, 4, 2)], ['ArrowDown', false, L(2, 4, 4, 2)],
    ['ArrowLeft', true, L(2, 3, 3, 2)], ['ArrowRight', true, L(2, 3, 5, 2)],
    ['ArrowUp', true, L(2, 3, 4, 1)], ['ArrowDown', true, L(2, 3, 4, 3)],
    ['Enter', false, null], ['a', true, null],
  ];
  for (const [key, shift, want] of cases) assert.deepEqual(keyStep(at, key, shift), want, `${key} shift=${shift}`);
  assert.deepEqual(keyStep(L(0, 0, 1, 1), 'ArrowLeft', true), L(0, 0, 1, 1), 'never narrower than a cell');
  assert.deepEqual(keyStep(L(8, 0, 4, 1), 'ArrowRight', false), L(8, 0, 4, 1), 'never past the right edge');
});

test('a loaded dashboard is repaired for the app, and unknown panels are left as the same objects', () => {
  const alien = {type: 'heatmap', layout: 'theirs'};
  const loaded = {title: 7, version: -1, extra: {kept: true}, widgets: [
    {type: 'text', title: 'T', markdown: 'x', layout: {x: 11, y: 0, w: 4, h: 2}},
    alien,
    {type: 'timeseries', title: 'S'},
    {type: 'stat', thresholds: [{value: 1, color: 'red'}, {value: 'x', color: 'red'}, null]},
    {type: 'constructor'},
  ]};
  const d = normalizeDashboard(loaded);
  assert.equal(d.title, '7');
  assert.equal(d.version, 0);
  assert.deepEqual(d.extra, {kept: true});
  assert.match(d.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(d.widgets[0].layout, L(8, 0, 4, 2), 'a place past the edge is pulled in');
  assert.equal(d.widgets[1], alien, 'the very object, untouched');
  assert.deepEqual(alien, {type: 'heatmap', layout: 'theirs'});
  assert.deepEqual(d.widgets[2].data, {source: 'inline', text: ''});
  assert.deepEqual(d.widgets[2].layout, L(0, 2, 6, 4), 'an unplaced panel goes below the placed ones');
  assert.deepEqual(d.widgets[3].thresholds, [{value: 1, color: 'red'}]);
  assert.deepEqual(d.widgets[4], {type: 'constructor'}, '"constructor" is no kind of panel');
  assert.equal(loaded.widgets[0].id, undefined, 'the loaded object itself is not changed');
});

test('packing closes the holes from the top, keeps the panel just moved, and clears overlaps', () => {
  const cases = [
    {name: 'a hole left by a move fills',
     items: {a: L(0, 3, 6, 2), b: L(6, 0, 6, 2), c: L(0, 6, 12, 1)}, keep: null,
     want: {a: L(0, 0, 6, 2), b: L(6, 0, 6, 2), c: L(0, 2, 12, 1)}},
    {name: 'the panel just moved stays, the others rise around it',
     items: {a: L(0, 4, 6, 2), b: L(0, 8, 6, 2)}, keep: 'a',
     want: {a: L(0, 4, 6, 2), b: L(0, 6, 6, 2)}},
    {name: 'beside the panel just moved, the others rise to the top',
     items: {a: L(0, 4, 6, 2), b: L(6, 8, 6, 2)}, keep: 'a',
     want: {a: L(0, 4, 6, 2), b: L(6, 0, 6, 2)}},
    {name: 'a panel rises only until the one above it',
     items: {a: L(0, 0, 12, 3), b: L(2, 9, 4, 2)}, keep: null,
     want: {a: L(0, 0, 12, 3), b: L(2, 3, 4, 2)}},
    {name: 'overlapping panels (an import) are set apart',
     items: {a: L(0, 0, 12, 4), b: L(0, 0, 12, 4), c: L(3, 1, 2, 2)}, keep: null,
     want: {a: L(0, 0, 12, 4), b: L(0, 4, 12, 4), c: L(3, 8, 2, 2)}},
  ];
  for (const c of cases) {
    const got = pack(Object.entries(c.items).map(([id, layout]) => ({id, layout})), c.keep);
    assert.deepEqual(Object.fromEntries(got), c.want, c.name);
    const all = [...got.values()];
    assert.ok(all.every((l, i) => all.every((m, j) => i === j || !overlaps(l, m))), `${c.name}: no overlap`);
  }
});

test('an imported layout is held to the grid and to the editor\'s limits', () => {
  const hostile = {title: 'x'.repeat(6463), widgets: [
    {type: 'text', title: 'A', layout: {x: 0, y: 0, w: 6, h: 3}},
    {type: 'text', title: 'B'.repeat(500), layout: {x: -5, y: 1e9, w: 1000, h: -3}},
    {type: 'stat', label: 'L'.repeat(300), unit: 'u'.repeat(90), layout: {x: 'a', y: null, w: 3, h: 2}},
    {type: 'heatmap', layout: {x: -5}},
  ]};
  const {dashboard: d} = readImported(JSON.stringify(hostile));
  assert.equal(d.title.length, 200);
  assert.equal(d.widgets[1].title.length, 200);
  assert.deepEqual([d.widgets[2].label.length, d.widgets[2].unit.length], [100, 40]);
  assert.deepEqual(d.widgets.slice(0, 3).map((w) => w.layout), [L(0, 0, 6, 3), L(0, 5, 12, 1), L(0, 3, 3, 2)]);
  const placed = d.widgets.slice(0, 3).map((w) => w.layout);
  for (const l of placed) {
    assert.ok(l.x >= 0 && l.w >= 1 && l.x + l.w <= 12 && l.y >= 0 && l.h >= 1 && l.h <= 40, JSON.stringify(l));
  }
  assert.ok(placed.every((l, i) => placed.every((m, j) => i === j || !overlaps(l, m))), 'no panel on another');
  assert.equal(Math.max(...placed.map((l) => l.y + l.h)), 6, 'packed: the three fill six rows');
  assert.deepEqual(d.widgets[3], {type: 'heatmap', layout: {x: -5}}, 'an unknown panel is kept as it came');
});

test('imported files: a dashboard under a new key, or the reason it is none', () => {
  const ok = readImported(JSON.stringify({id: 'old', title: 'Sales', version: 5, widgets: [{type: 'text'}], x: 1}));
  assert.equal(ok.ok, true);
  assert.notEqual(ok.dashboard.id, 'old');
  assert.deepEqual({...ok.dashboard, id: 'old'}, {id: 'old', title: 'Sales', version: 0, widgets: [{type: 'text'}], x: 1});
  const bad = [
    ['{', 'The file is not JSON. Choose a file made by “Export JSON”.'],
    ['[]', 'The file does not hold a dashboard: it should be one JSON object.'],
    ['null', 'The file does not hold a dashboard: it should be one JSON object.'],
    ['{"title": "  "}', 'The file does not hold a dashboard: it has no title.'],
    ['{"title": "x", "widgets": {}}', 'The file does not hold a dashboard: its “widgets” is not a list.'],
  ];
  for (const [text, error] of bad) assert.deepEqual(readImported(text), {ok: false, error}, text);
});

test('thresholds and addresses as the user types them', () => {
  assert.deepEqual(parseThresholds('95 red, 80 Orange\n-5 blue'),
                   {ok: true, thresholds: [{value: -5, color: 'blue'}, {value: 80, color: 'orange'}, {value: 95, color: 'red'}]});
  assert.deepEqual(parseThresholds(''), {ok: true, thresholds: []});
  assert.equal(parseThresholds('80 purple').ok, false);
  assert.equal(parseThresholds('eighty red').ok, false);
});

// The same cases as the server's own slug tests: the app shows the address
// a save will give and follows a renamed dashboard by it, so the two agree.
test('addresses from titles, as the server makes them', () => {
  const cases = [
    ['My First Dashboard!', 'my-first-dashboard'], ['CPU/Memory (prod)', 'cpumemory-prod'],
    ['Café Stats', 'caf-stats'], ['A - B', 'a--b'], ['under_score 42', 'under_score-42'],
    ['Tab\tSeparated', 'tabseparated'], ['  Two  Spaces ', '--two--spaces-'], ['!!!', ''], ['', ''],
    ['\u212Aelvin', 'kelvin'], ['\u0130stanbul', 'istanbul'], ['\u00C9T\u00C9', 't'],
    ['\u0663\u0661 \u{1F600}x', '-x'], ['a\u00a0b\nc\rd\ve\ff\u2003g', 'abcdefg'], [' _ ', '-_-'],
    ['E\u0301', 'e'],
    // No ASCII letter or digit: the title's own letters.
    ['Отчёт по продажам', 'отчёт-по-продажам'], ['東京の売上！', '東京の売上'],
    ['\u00C9\u00E9\u0416\u65E5\u672C', 'ééж日本'], ['\u0418\u0306\u0301', '\u0439\u0301'],
    ['\u0663\u0661-\u{1F600}', '\u0663\u0661'], ['\u0416\u00a0\u3000\t\u0416', 'ж--ж'],
    ['\uFF21\uFF22', '\uFF41\uFF42'], ['\u03A3\u039F\u03A3', 'σοσ'],
  ];
  for (const [title, slug] of cases) assert.equal(slugOf(title), slug, JSON.stringify(title));
});
