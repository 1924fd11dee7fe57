// The dashboard list's search and order, straight from node.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {searchWords, serverWord, sortHits, titleMatcher} from '../../public/app/list_search.js';

test('typed words find titles in any case, any blanks and any order', () => {
  const titles = ['Payments KPIs 05', 'payments 06', 'KPIs of Payments, 2005', 'Kelvin \u212A board', 'a.b( stats',
                  'Отчёт по продажам'];
  const cases = [
    ['PAYMENTS 05', ['Payments KPIs 05', 'KPIs of Payments, 2005']],
    ['  payments   kpis  05 ', ['Payments KPIs 05', 'KPIs of Payments, 2005']],
    ['05 payments', ['Payments KPIs 05', 'KPIs of Payments, 2005']],
    ['payments 07', []],
    ['k board', ['Kelvin \u212A board']],
    ['a.b(', ['a.b( stats']],
    ['.*', []],
    ['ОТЧЁТ продаж', ['Отчёт по продажам']],
    ['', titles],
    ['   ', titles],
  ];
  for (const [typed, want] of cases) {
    const matches = titleMatcher(searchWords(typed));
    assert.deepEqual(titles.filter(matches), want, typed);
  }
  assert.deepEqual(searchWords(' a  bb\tccc '), ['a', 'bb', 'ccc']);
  assert.equal(serverWord(searchWords('PAYMENTS 05')), 'PAYMENTS');
  assert.equal(serverWord(searchWords('05 KPI')), 'KPI', 'the first of the longest');
  assert.equal(serverWord([]), '');
});

test('the list sorts by title or by last change, undated ones last', () => {
  const hits = [
    {id: 'b', title: 'Beta', modifiedAt: 2000}, {id: 'a2', title: 'alpha', modifiedAt: null},
    {id: 'c', title: 'Gamma', modifiedAt: 3000}, {id: 'a1', title: 'alpha'}, {id: 'd', title: 'Delta', modifiedAt: 2000},
  ];
  assert.deepEqual(sortHits(hits, 'title').map((h) => h.id), ['a1', 'a2', 'b', 'd', 'c']);
  assert.deepEqual(sortHits(hits, 'changed').map((h) => h.id), ['c', 'b', 'd', 'a1', 'a2']);
  assert.deepEqual(hits.map((h) => h.id), ['b', 'a2', 'c', 'a1', 'd'], 'the list given is left as it was');
});
