#!/usr/bin/env node
// Copies the browser libraries the app draws with from node_modules (at the
// exact versions package.json pins) into public/vendor/, with their licences,
// so the served app needs no network and no build step. Run after changing a
// pinned version, then commit public/vendor/.
//
//   node scripts/vendor.mjs          write public/vendor/
//   node scripts/vendor.mjs --check  exit 1 when public/vendor/ differs from what would be written

import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.join(root, 'public/vendor');

// package → [source file in the package, name under public/vendor/<package>/].
// The minified builds: uPlot and DOMPurify as classic scripts (their only
// minified forms), marked as a module.
export const kLibraries = {
  uplot: [['dist/uPlot.iife.min.js', 'uPlot.iife.min.js'], ['dist/uPlot.min.css', 'uPlot.min.css'],
          ['LICENSE', 'LICENSE']],
  marked: [['lib/marked.esm.js', 'marked.esm.js'], ['LICENSE', 'LICENSE']],
  dompurify: [['dist/purify.min.js', 'purify.min.js'], ['LICENSE', 'LICENSE']],
};

// The source maps are not copied, so their references would only give 404s.
function strip(name, text) {
  if (!/\.(m?js|css)$/.test(name)) return text;
  return text.replace(/\n?\/[/*][#@] sourceMappingURL=[^\n]*\n?$/, '\n');
}

function planned() {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const files = new Map();
  const versions = [];
  for (const [name, entries] of Object.entries(kLibraries)) {
    const dir = path.join(root, 'node_modules', name);
    const wanted = pkg.dependencies?.[name];
    const installed = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
    if (!wanted || !/^\d+\.\d+\.\d+$/.test(wanted)) {
      throw new Error(`package.json must pin ${name} to an exact version (found ${wanted})`);
    }
    if (installed !== wanted) {
      throw new Error(`node_modules holds ${name} ${installed}, package.json pins ${wanted}: run npm ci`);
    }
    versions.push(`${name} ${installed}`);
    for (const [from, to] of entries) {
      files.set(path.join(name, to), strip(to, fs.readFileSync(path.join(dir, from), 'utf8')));
    }
  }
  files.set('VERSIONS', `${versions.join('\n')}\n`);
  return files;
}

function main() {
  const files = planned();
  if (process.argv.includes('--check')) {
    const stale = [...files].filter(([rel, text]) => {
      try {
        return fs.readFileSync(path.join(out, rel), 'utf8') !== text;
      } catch {
        return true;
      }
    }).map(([rel]) => rel);
    if (stale.length > 0) {
      console.error(`public/vendor/ is out of date (${stale.join(', ')}): run node scripts/vendor.mjs`);
      process.exit(1);
    }
    console.log('public/vendor/ matches package.json');
    return;
  }
  fs.rmSync(out, {recursive: true, force: true});
  for (const [rel, text] of files) {
    fs.mkdirSync(path.dirname(path.join(out, rel)), {recursive: true});
    fs.writeFileSync(path.join(out, rel), text);
  }
  console.log(`wrote ${files.size} files to public/vendor/`);
}

main();
