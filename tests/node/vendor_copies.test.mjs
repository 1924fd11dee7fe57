// public/vendor/ holds exactly what scripts/vendor.mjs copies from the
// pinned packages: a version bump without a fresh copy, or a hand edit of a
// vendored file, fails here.

import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

test('the vendored libraries match the pinned packages', () => {
  const run = spawnSync(process.execPath, ['scripts/vendor.mjs', '--check'], {encoding: 'utf8'});
  assert.equal(run.status, 0, run.stderr);
  const pinned = JSON.parse(readFileSync('package.json', 'utf8')).dependencies;
  assert.equal(readFileSync('public/vendor/VERSIONS', 'utf8'),
               Object.entries(pinned).filter(([n]) => ['uplot', 'marked', 'dompurify'].includes(n))
                   .sort(([a], [b]) => ['uplot', 'marked', 'dompurify'].indexOf(a) - ['uplot', 'marked', 'dompurify'].indexOf(b))
                   .map(([n, v]) => `${n} ${v}\n`).join(''));
  for (const lib of ['uplot', 'marked', 'dompurify']) {
    assert.match(readFileSync(`public/vendor/${lib}/LICENSE`, 'utf8'), /license/i, `${lib} keeps its licence`);
  }
});
