// The render script: loads a page and writes it as a PNG, then exits.
//
//   phantomjs render.js url=<url> width=<px> height=<px> png=<path>
//
// Exit status 0 once the image is written; 2 for bad arguments (nothing is
// started); 1 when the page could not be rendered (nothing is written).
'use strict';

function parseArgs(list) {
  const out = {};
  for (const arg of list) {
    const eq = arg.indexOf('=');
    if (eq <= 0) continue;
    const key = arg.slice(0, eq);
    // The first occurrence counts, as everywhere else in the system.
    if (!(key in out)) out[key] = arg.slice(eq + 1);
  }
  return out;
}

function fail(status, message) {
  process.stderr.write(`render.js: ${message}\n`);
  phantom.exit(status);
}

function dimension(name, text) {
  if (!/^[0-9]{1,5}$/.test(text || '') || Number(text) < 1 || Number(text) > 10000) {
    fail(2, `${name} must be a whole number of pixels from 1 to 10000, not "${text}"`);
  }
  return Number(text);
}

async function main() {
  const opts = parseArgs(phantom.args.slice(1));
  let url;
  try {
    url = new URL(opts.url);
  } catch {
    return fail(2, `url must be an http or https URL, not "${opts.url ?? ''}"`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return fail(2, `url must be an http or https URL, not "${opts.url}"`);
  }
  const width = dimension('width', opts.width);
  const height = dimension('height', opts.height);
  if (!opts.png) return fail(2, 'png must name the file to write');

  try {
    // The URL goes on as given: the browser does its own encoding.
    await phantom.render({url: opts.url, width, height, png: opts.png});
  } catch (err) {
    return fail(1, `cannot render ${opts.url}: ${err.message}`);
  }
  phantom.exit(0);
}

main();
