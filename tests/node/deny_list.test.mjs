// The renderer's deny list passes the shared table of cases that the
// server's data source proxy passes too (tests/datasources), so the two
// settings mean the same thing.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {readFileSync} from 'node:fs';

const require = createRequire(import.meta.url);
const {parseDenyList, isDenied} = require('../../_vendor/phantomjs/lib.js');
const cases = JSON.parse(readFileSync(new URL('../fixtures/deny_cases.json', import.meta.url)));

test('the renderer judges every shared deny-list case', () => {
  for (const c of cases.lists) {
    if (c.error) {
      assert.throws(() => parseDenyList(c.text), (e) => e.message.includes(`"${c.error}"`), c.text);
      continue;
    }
    const list = parseDenyList(c.text);
    for (const a of c.denied) assert.equal(isDenied(list, a), true, `${JSON.stringify(c.text)} denies ${a}`);
    for (const a of c.allowed) assert.equal(isDenied(list, a), false, `${JSON.stringify(c.text)} allows ${a}`);
  }
});
