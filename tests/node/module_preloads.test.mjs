// The page announces the modules it will import (modulepreload) so that the
// browser fetches them side by side; a module missing from those lists is
// fetched a round trip late, and one listed for nothing costs bytes. Both
// lists are checked against the import graph of the files themselves.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {fileURLToPath} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const app = path.join(root, 'public/app');

// The static imports of a module, as paths under public/app ('/public/...'
// addresses as paths under public/).
function staticImports(file) {
  const text = fs.readFileSync(file, 'utf8');
  const out = [];
  for (const m of text.matchAll(/^import\s[^;]*?from\s+'([^']+)';/gms)) {
    const spec = m[1];
    out.push(spec.startsWith('/public/') ? path.join(root, 'public', spec.slice('/public/'.length))
             : spec.startsWith('/app/') ? path.join(app, spec.slice('/app/'.length))
             : path.resolve(path.dirname(file), spec));
  }
  return out;
}

function graph(entry) {
  const seen = new Set();
  const walk = (f) => {
    if (seen.has(f)) return;
    seen.add(f);
    for (const g of staticImports(f)) walk(g);
  };
  walk(entry);
  return seen;
}

const rel = (files) => [...files].map((f) => path.relative(app, f)).sort();

test('the index page preloads exactly the modules main.js imports', () => {
  const html = fs.readFileSync(path.join(root, 'views/index.html'), 'utf8');
  const listed = [...html.matchAll(/<link rel="modulepreload" href="\[\[\.Assets\]\]\/([^"]+)">/g)].map((m) => m[1]).sort();
  const imported = graph(path.join(app, 'main.js'));
  imported.delete(path.join(app, 'main.js'));  // the page's script itself
  assert.deepEqual(listed, rel(imported));
});

test('main.js announces exactly what the dashboard page adds to them', () => {
  const main = fs.readFileSync(path.join(app, 'main.js'), 'utf8');
  const block = /const kDashboardModules = \[([^\]]*)\]/.exec(main);
  assert.ok(block, 'kDashboardModules not found');
  const listed = [...block[1].matchAll(/'([^']+)'/g)].map((m) => m[1]).sort();
  const common = graph(path.join(app, 'main.js'));
  const page = graph(path.join(app, 'views/dashboard/page.js'));
  const added = [...page].filter((f) => !common.has(f));
  assert.deepEqual(listed, rel(added));
  // The Markdown renderer is not among them: it comes with a Text panel.
  assert.ok(!added.some((f) => f.includes('marked')), 'marked is imported statically');
});
