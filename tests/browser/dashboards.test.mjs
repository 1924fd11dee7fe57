// The dashboard page against the live stack, in Debian's Chromium: panels of
// every kind made from pasted CSV and drawn in view mode, the grid edited by
// keyboard and pointer, the time range in the address, sanitised Markdown,
// export/import/duplicate/delete, drafts, the two-tab conflict, unknown
// panel kinds, data URLs that fail, a keyboard-only pass and axe-core on
// every page. Screenshots of the main screens go to PLEXORA_ARTIFACTS_DIR.

import assert from 'node:assert/strict';
import {mkdir, readFile, stat} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import {loadByApi, openPage, pathOf, registerByApi, saveByApi, searchByApi, seriousViolations, signedInPage,
        useStack, newEmail, logIn} from './session.mjs';

const state = useStack();
const kShots = process.env.PLEXORA_ARTIFACTS_DIR ??
    path.resolve(process.env.PLEXORA_SOURCE_DIR ?? '.', 'build/test-artifacts');
// A 100×100 picture, as the renderer would answer.
const kPng100 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAGQAAABkCAIAAAD/gAIDAAAAoklEQVR42u3QMQ0AAAgDsMlBDrKRhQU+niZV0EwXR1EgS5YsWbJkKZAlS5YsWbIUyJIlS5YsWQpkyZIlS5YsBbJkyZIlS5YCWbJkyZIlS4EsWbJkyZKlQJYsWbJkyVIgS5YsWbJkKZAlS5YsWbIUyJIlS5YsWQpkyZIlS5YsBbJkyZIlS5YCWbJkyZIlS4EsWbJkyZKlQJYsWbJkyVIgS9a3BWVE1tGL4KIcAAAAAElFTkSuQmCC', 'base64');

async function shot(page, name) {
  await mkdir(kShots, {recursive: true});
  const file = path.join(kShots, `${name}.png`);
  // From the top, so the sticky bar stands where it belongs in the picture.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({path: file, fullPage: true});
  assert.ok((await stat(file)).size > 3000, `${file} holds a real picture`);
}

const panel = (page, name) => page.getByRole('listitem', {name, exact: true});

// Adds a panel through "Add panel" and fills its settings dialog.
async function addPanel(page, kind, settings) {
  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('dialog', {name: 'Add a panel'}).getByRole('button', {name: kind, exact: true}).click();
  const dialog = page.getByRole('dialog', {name: `${kind} settings`});
  for (const [label, value] of Object.entries(settings)) {
    const control = dialog.getByLabel(label, {exact: true});
    if (typeof value === 'boolean') await control.setChecked(value);
    else if (label === 'Draw as') await control.selectOption(value);
    else await control.fill(value);
  }
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
}

async function newDashboardPage(page, title) {
  await page.goto('/dashboard/');
  await page.getByLabel('Title').fill(title);
}

// "Done" with changes asks first; the choice with the focus saves.
async function done(page) {
  await page.getByRole('button', {name: 'Done'}).click();
  const ask = page.getByRole('alertdialog', {name: 'Save your changes?'});
  await ask.waitFor();
  assert.equal(await ask.getByRole('button', {name: 'Save', exact: true})
      .evaluate((el) => el === document.activeElement), true, 'the focus is on Save');
  await page.keyboard.press('Enter');
  await page.getByRole('button', {name: 'Edit'}).waitFor();
}

// What a time series draws: its series names and data, from the chart.
async function chartData(page, name) {
  const chart = panel(page, name).locator('.chart');
  await page.waitForFunction((el) => el.plot, await chart.elementHandle());
  return chart.evaluate((el) => ({
    labels: el.plot.series.slice(1).map((s) => s.label),
    data: el.plot.data.map((col) => Array.from(col)),
  }));
}

const T = (m) => Date.UTC(2026, 0, 1, 0, m);
const kSeriesCsv = 'time,cpu,mem\n2026-01-01T00:00:00Z,10,40\n2026-01-01T00:01:00Z,20,42\n2026-01-01T00:02:00Z,15,41\n';

test('one panel of each kind from pasted CSV: saved, reloaded and drawn in view mode', async (t) => {
  const {context, page} = await signedInPage(t, 'kinds');
  let renders = 0;
  // A refresh waits until the test lets it through, so its progress shows.
  let holdRefresh = null;
  await page.route('**/api/render?**', async (route) => {
    renders += 1;
    if (/[?&]v=/.test(route.request().url())) await new Promise((resolve) => { holdRefresh = resolve; });
    return route.fulfill({status: 200, contentType: 'image/png', body: kPng100});
  });
  await newDashboardPage(page, 'Every Kind');
  await addPanel(page, 'Time series', {'Panel title': 'Load', 'Data (CSV or TSV)': kSeriesCsv, 'Unit': '%'});
  await addPanel(page, 'Bar chart', {'Panel title': 'Regions', 'Data (CSV or TSV)': 'region\tq1\tq2\nnorth\t10\t12\nsouth\t7\t9\n'});
  await addPanel(page, 'Stat', {'Panel title': 'Temperature',
                                'Data (CSV or TSV)': 'time,temp\n1767225600,20\n1767225660,85\n',
                                'Unit': '°C', 'Label': 'Boiler', 'Thresholds': '50 orange, 80 red'});
  await addPanel(page, 'Table', {'Panel title': 'Scores', 'Data (CSV or TSV)': 'name,score\nb,2\na,10\nc,5\n'});
  await addPanel(page, 'Text', {'Panel title': 'Read me', 'Markdown': '# Plan\n\nShip **on Friday**.'});
  await addPanel(page, 'Link', {'Panel title': 'Status page', 'Link URL': 'https://status.example.test/'});
  await shot(page, 'dashboard-edit-1280px');
  await done(page);
  assert.equal(pathOf(page), '/dashboard/every-kind');

  const stored = await loadByApi(context, 'every-kind');
  assert.deepEqual(stored.widgets.map((w) => [w.type, w.title]),
                   [['timeseries', 'Load'], ['bar', 'Regions'], ['stat', 'Temperature'], ['table', 'Scores'],
                    ['text', 'Read me'], ['link', 'Status page']]);
  assert.equal(stored.version, 1);

  await page.reload();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  assert.equal(await page.getByRole('button', {name: 'Done'}).isVisible(), false, 'opens in view mode');
  assert.deepEqual(await chartData(page, 'Load'),
                   {labels: ['cpu', 'mem'], data: [[T(0), T(1), T(2)], [10, 20, 15], [40, 42, 41]]});
  assert.match(await panel(page, 'Load').locator('.u-legend').innerText(), /cpu[\s\S]*mem/);
  // The hover read-out: over the middle of the plot, the legend gives the middle row.
  const over = await panel(page, 'Load').locator('.u-over').boundingBox();
  await page.mouse.move(over.x + over.width / 2, over.y + over.height / 2);
  await panel(page, 'Load').locator('.u-legend').filter({hasText: /cpu\W*20 %[\s\S]*mem\W*42 %/}).waitFor();
  const bars = await panel(page, 'Regions').locator('rect').evaluateAll(
      (els) => els.map((r) => [r.dataset.category, r.dataset.series, Number(r.dataset.value)]));
  assert.deepEqual(bars, [['north', 'q1', 10], ['north', 'q2', 12], ['south', 'q1', 7], ['south', 'q2', 9]]);
  // Drawn at its real size: one unit a pixel, so text is neither stretched
  // nor squashed, and every label inside the chart.
  const barGeometry = () => panel(page, 'Regions').locator('svg.bars').evaluate((svg) => {
    const m = svg.getScreenCTM();
    const box = svg.getBoundingClientRect();
    const texts = [...svg.querySelectorAll('text')].map((t) => t.getBoundingClientRect());
    return {scale: [m.a, m.d].map((k) => Math.round(k * 100) / 100), width: Math.round(box.width), viewWidth: svg.viewBox.baseVal.width,
            inside: texts.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
                                       r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5),
            ticks: [...svg.querySelectorAll('text.tick:not(.category)')].map((t) => t.textContent)};
  });
  const wide = await barGeometry();
  assert.deepEqual(wide.scale, [1, 1]);
  assert.equal(wide.inside, true, 'no label is clipped');
  assert.deepEqual(wide.ticks, ['0', '6', '12']);
  const stat = panel(page, 'Temperature').locator('.stat-value');
  assert.equal(await stat.innerText(), '85 °C');
  assert.equal(await stat.getAttribute('data-threshold'), 'red');
  // The colours themselves, as the browser draws them: the threshold's, and
  // each legend swatch the same as its bars.
  const colours = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.className = 'visually-hidden';
    document.body.append(probe);
    const resolve = (value) => {
      probe.style.setProperty('color', value);
      return getComputedStyle(probe).color;
    };
    const red = resolve(getComputedStyle(document.documentElement).getPropertyValue('--threshold-red').trim());
    const text = getComputedStyle(document.body).color;
    probe.remove();
    return {red, text};
  });
  assert.notEqual(colours.red, colours.text);
  assert.equal(await stat.evaluate((el) => getComputedStyle(el).color), colours.red);
  const swatches = await panel(page, 'Regions').evaluate((el) => {
    const probe = document.createElement('span');
    el.append(probe);
    const asColour = (value) => {
      probe.style.setProperty('color', value);
      return getComputedStyle(probe).color;
    };
    const fills = [...new Set([...el.querySelectorAll('rect')].map((r) => asColour(r.getAttribute('fill'))))];
    const backs = [...el.querySelectorAll('.swatch')].map((s) => getComputedStyle(s).backgroundColor);
    probe.remove();
    return {fills, backs};
  });
  assert.equal(swatches.backs.length, 2);
  assert.deepEqual(swatches.backs, swatches.fills, 'each swatch has the colour of its bars');
  assert.equal(await panel(page, 'Temperature').locator('.stat-label').innerText(), 'Boiler');
  assert.equal(await panel(page, 'Temperature').locator('.sparkline polyline').count(), 1);

  const scores = panel(page, 'Scores');
  const column = (i) => scores.locator(`tbody td:nth-child(${i})`).allInnerTexts();
  assert.deepEqual(await column(1), ['b', 'a', 'c']);
  await scores.getByRole('button', {name: 'score', exact: true}).click();
  assert.deepEqual(await column(2), ['2', '5', '10']);
  await scores.getByRole('button', {name: 'score', exact: true}).click();
  assert.deepEqual(await column(2), ['10', '5', '2']);
  assert.equal(await scores.getByRole('columnheader', {name: /score/}).getAttribute('aria-sort'), 'descending');

  const text = panel(page, 'Read me');
  await text.getByRole('heading', {name: 'Plan'}).waitFor();
  assert.equal(await text.locator('strong').innerText(), 'on Friday');

  const link = panel(page, 'Status page');
  assert.equal(await link.getByRole('link', {name: 'https://status.example.test/'}).getAttribute('href'),
               'https://status.example.test/');
  const thumb = link.getByRole('img', {name: 'Thumbnail of status.example.test'});
  await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await thumb.elementHandle());
  assert.equal(new URL(await thumb.getAttribute('src'), state.stack.baseURL).searchParams.get('url'),
               'https://status.example.test/');
  // Shown at its own size, not stretched to the panel.
  assert.deepEqual(await thumb.evaluate((el) => [el.clientWidth, el.clientHeight, el.naturalWidth, el.naturalHeight]),
                   [100, 100, 100, 100]);
  const before = renders;
  const refresh = link.getByRole('button', {name: 'Refresh thumbnail'});
  await refresh.click();
  await link.getByRole('progressbar', {name: 'Making a new thumbnail'}).waitFor();
  assert.equal(await refresh.isDisabled(), true, 'one refresh at a time');
  while (!holdRefresh) await new Promise((resolve) => setTimeout(resolve, 20));
  holdRefresh();
  await page.waitForFunction((el) => /[?&]v=\d+/.test(el.src) && el.complete && el.naturalWidth > 0,
                             await thumb.elementHandle());
  await link.getByRole('status').filter({hasText: 'Thumbnail refreshed.'}).waitFor();
  assert.equal(await link.getByRole('progressbar').count(), 0);
  assert.equal(await refresh.isDisabled(), false);
  assert.ok(renders > before, 'Refresh thumbnail asks the renderer again');

  await shot(page, 'dashboard-view-1280px');
  await page.setViewportSize({width: 375, height: 740});
  // Drawn again for the narrow screen, at its new size. The narrow layout
  // settles in more than one step (the column changes, then its height and
  // the scroll bar follow), each answered by its own redraw, so wait until
  // the drawing matches its box on both axes for a few frames running.
  await page.waitForFunction((w) => {
    const svg = document.querySelector('.kind-bar svg.bars');
    const box = svg?.getBoundingClientRect();
    const view = svg?.viewBox.baseVal;
    const fits = svg && Math.round(box.width) !== w && Math.abs(view.width - box.width) < 1 &&
        Math.abs(view.height - box.height) < 1;
    window.barFitsFor = fits ? (window.barFitsFor ?? 0) + 1 : 0;
    return window.barFitsFor >= 3;
  }, wide.width, {polling: 'raf'});
  const narrow = await barGeometry();
  assert.deepEqual([narrow.scale, narrow.inside], [[1, 1], true]);
  const lefts = await page.locator('.grid > .panel-frame').evaluateAll(
      (els) => els.map((el) => Math.round(el.getBoundingClientRect().left)));
  assert.equal(new Set(lefts).size, 1, 'one column on a phone');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 375), 'no sideways scrolling');
  await shot(page, 'dashboard-view-375px');
});

test('panels move and resize by keyboard and by pointer, and the layout survives a reload', async (t) => {
  const {context, page} = await signedInPage(t, 'grid');
  await saveByApi(context, {id: 'grid-1', title: 'Grid', version: 1, widgets: [
    {id: 'a', type: 'text', title: 'Alpha', markdown: 'A', layout: {x: 0, y: 0, w: 4, h: 2}},
    {id: 'b', type: 'text', title: 'Beta', markdown: 'B', layout: {x: 4, y: 0, w: 4, h: 2}},
  ]});
  await page.goto('/dashboard/grid');
  await page.getByRole('button', {name: 'Edit'}).click();
  const layout = async (name) => (await panel(page, name).getAttribute('data-layout')).split(',').map(Number);

  await panel(page, 'Alpha').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual(await layout('Alpha'), [1, 1, 5, 3]);
  await page.getByRole('status').filter({hasText: '“Alpha”: column 2, row 2, 5 wide, 3 high.'}).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-labelledby') !== null), true,
               'the panel keeps the focus');
  // Moving onto Beta pushes it down rather than overlapping it; once Alpha
  // is up again, Beta rises into the room it left.
  assert.deepEqual(await layout('Beta'), [4, 4, 4, 2]);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await layout('Alpha'), [1, 0, 5, 3]);
  assert.deepEqual(await layout('Beta'), [4, 3, 4, 2]);

  // The pointer: drag Beta's head two columns right and one row down, then
  // its corner one column wider.
  const grid = await page.getByRole('list', {name: 'Panels'}).boundingBox();
  const cell = (grid.width + 12) / 12;
  const head = await panel(page, 'Beta').locator('.panel-head').boundingBox();
  await page.mouse.move(head.x + 30, head.y + 10);
  await page.mouse.down();
  await page.mouse.move(head.x + 30 + cell, head.y + 10 + 40, {steps: 3});
  await page.mouse.move(head.x + 30 + 2 * cell, head.y + 10 + 92, {steps: 3});
  await page.mouse.up();
  assert.deepEqual(await layout('Beta'), [6, 4, 4, 2]);
  await panel(page, 'Beta').locator('.resize-handle').scrollIntoViewIfNeeded();
  const corner = await panel(page, 'Beta').locator('.resize-handle').boundingBox();
  await page.mouse.move(corner.x + 9, corner.y + 9);
  await page.mouse.down();
  await page.mouse.move(corner.x + 9 + cell, corner.y + 9, {steps: 4});
  await page.mouse.up();
  assert.deepEqual(await layout('Beta'), [6, 4, 5, 2]);

  await done(page);
  await page.reload();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  assert.deepEqual(await layout('Alpha'), [1, 0, 5, 3]);
  assert.deepEqual(await layout('Beta'), [6, 4, 5, 2]);
  const stored = await loadByApi(context, 'grid');
  assert.deepEqual(stored.widgets.map((w) => w.layout), [{x: 1, y: 0, w: 5, h: 3}, {x: 6, y: 4, w: 5, h: 2}]);

  // Removing a panel can be undone.
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByRole('button', {name: 'Remove “Alpha”'}).click();
  assert.equal(await panel(page, 'Alpha').count(), 0);
  await page.getByRole('button', {name: 'Undo'}).click();
  await panel(page, 'Alpha').waitFor();
  assert.deepEqual(await layout('Alpha'), [1, 0, 5, 3]);

  // Dragged away, Alpha leaves no hole: Beta rises into it.
  const alphaHead = await panel(page, 'Alpha').locator('.panel-head').boundingBox();
  await page.mouse.move(alphaHead.x + 30, alphaHead.y + 10);
  await page.mouse.down();
  await page.mouse.move(alphaHead.x + 30, alphaHead.y + 10 + 6 * 92, {steps: 6});
  await page.mouse.up();
  assert.deepEqual(await layout('Alpha'), [1, 6, 5, 3]);
  assert.deepEqual(await layout('Beta'), [6, 0, 5, 2]);
});

test('a hostile import is held to the grid: no panel on another, no holes, no endless title', async (t) => {
  const {page} = await signedInPage(t, 'hostile');
  const widgets = [
    {id: 'a', type: 'text', title: 'Kept', markdown: 'a', layout: {x: 0, y: 0, w: 6, h: 3}},
    {id: 'b', type: 'text', title: 'Wild', markdown: 'b', layout: {x: -5, y: 1e9, w: 1000, h: -3}},
    {id: 'c', type: 'text', title: 'On top', markdown: 'c', layout: {x: 0, y: 0, w: 6, h: 3}},
  ];
  await page.getByLabel('Import JSON').setInputFiles({name: 'hostile.json', mimeType: 'application/json',
      buffer: Buffer.from(JSON.stringify({title: 'Hostile '.repeat(800), widgets}))});
  await page.waitForURL((url) => url.pathname.startsWith('/dashboard/hostile-'));
  assert.ok(page.url().length < 300, `a bounded address: ${page.url().length} characters`);
  await panel(page, 'Wild').waitFor();
  const boxes = await page.locator('.grid > .panel-frame').evaluateAll((els) => els.map((el) => {
    const r = el.getBoundingClientRect();
    return {name: el.querySelector('h2').textContent, layout: el.dataset.layout, r: [r.left, r.top, r.right, r.bottom]};
  }));
  assert.deepEqual(boxes.map((b) => [b.name, b.layout]), [['Kept', '0,0,6,3'], ['On top', '0,3,6,3'], ['Wild', '0,6,12,1']]);
  const apart = (p, q) => p.r[2] <= q.r[0] || q.r[2] <= p.r[0] || p.r[3] <= q.r[1] || q.r[3] <= p.r[1];
  assert.ok(boxes.every((p, i) => boxes.every((q, j) => i === j || apart(p, q))), 'no panel drawn on another');
  await page.goto('/');
  const card = page.getByRole('list', {name: 'Dashboards'}).getByRole('link');
  assert.ok((await card.boundingBox()).height < 200, 'the list card stays a card');
  await shot(page, 'list-after-hostile-import-1280px');
});

test('the time range changes what a time series and a stat show, and survives a reload', async (t) => {
  const {context, page} = await signedInPage(t, 'range');
  const now = Date.now();
  const rows = [[now - 3 * 86_400_000, 1], [now - 3 * 3_600_000, 2], [now - 20 * 60_000, 3]];
  const csv = `time,v\n${rows.map(([ms, v]) => `${new Date(ms).toISOString()},${v}`).join('\n')}\n`;
  await saveByApi(context, {id: 'r', title: 'Range', version: 1, widgets: [
    {id: 's', type: 'timeseries', title: 'Series', data: {source: 'inline', text: csv}, layout: {x: 0, y: 0, w: 8, h: 4}},
    {id: 'k', type: 'stat', title: 'First', data: {source: 'inline', text: csv.replace(/,(\d)\n/g, ',$1\n')},
     layout: {x: 8, y: 0, w: 4, h: 2}},
  ]});
  await page.goto('/dashboard/range');
  const values = async () => (await chartData(page, 'Series')).data[1];
  await page.waitForFunction(() => document.querySelector('.chart')?.plot);
  assert.deepEqual(await values(), [1, 2, 3]);

  const picker = page.getByLabel('Time range');
  await picker.selectOption({label: 'Last 6 hours'});
  await page.waitForURL((url) => url.searchParams.get('from') === 'now-6h' && url.searchParams.get('to') === 'now');
  assert.deepEqual(await values(), [2, 3]);
  await picker.selectOption({label: 'Last 1 hour'});
  await page.waitForURL((url) => url.searchParams.get('from') === 'now-1h');
  assert.deepEqual(await values(), [3]);
  // The axis spans the hour chosen, not the one point there is.
  const axis = await panel(page, 'Series').locator('.chart').evaluate((el) => ({
    min: el.plot.scales.x.min, max: el.plot.scales.x.max, now: Date.now()}));
  assert.ok(Math.abs(axis.max - axis.now) < 60_000, `the axis ends now: ${JSON.stringify(axis)}`);
  assert.ok(Math.abs(axis.max - axis.min - 3_600_000) < 1000, `the axis spans an hour: ${JSON.stringify(axis)}`);

  await page.reload();
  await page.waitForFunction(() => document.querySelector('.chart')?.plot);
  assert.deepEqual(await values(), [3]);
  assert.equal(await picker.inputValue(), 'now-1h');

  // A custom range, and a link that carries it.
  const from = new Date(now - 4 * 86_400_000).toISOString();
  const to = new Date(now - 86_400_000).toISOString();
  await page.goto(`/dashboard/range?${new URLSearchParams({from, to})}`);
  await page.waitForFunction(() => document.querySelector('.chart')?.plot);
  assert.deepEqual(await values(), [1]);
  assert.equal(await picker.inputValue(), 'custom');
  assert.equal(await panel(page, 'First').locator('.stat-value').innerText(), '1');
  await picker.selectOption({label: 'All'});
  await page.waitForURL((url) => !url.searchParams.has('from'));
  assert.equal(await panel(page, 'First').locator('.stat-value').innerText(), '3');

  // The custom range from the picker's own fields (the page's local time).
  await picker.selectOption({label: 'Custom…'});
  const local = (ms) => page.evaluate((v) => {
    const d = new Date(v);
    return new Date(v - d.getTimezoneOffset() * 60_000).toISOString().slice(0, 19);
  }, ms);
  await page.getByLabel('From', {exact: true}).fill(await local(now - 4 * 3_600_000));
  await page.getByLabel('To', {exact: true}).fill(await local(now - 2 * 3_600_000));
  await page.getByRole('button', {name: 'Apply range'}).click();
  await page.waitForURL((url) => url.searchParams.has('from'));
  const url = new URL(page.url());
  assert.equal(Date.parse(url.searchParams.get('from')), Math.floor((now - 4 * 3_600_000) / 1000) * 1000);
  assert.equal(Date.parse(url.searchParams.get('to')), Math.floor((now - 2 * 3_600_000) / 1000) * 1000);
  assert.deepEqual(await values(), [2]);
});

test('a Text panel holding markup and script runs nothing', async (t) => {
  const {context, page} = await signedInPage(t, 'xss');
  const markdown = '<img src=x onerror="window.__injected=1">\n\n<script>window.__injected=2</script>\n\n' +
      '[click](javascript:window.__injected=3) <a href="javascript:window.__injected=4" onclick="window.__injected=5">x</a>\n\n' +
      '<svg onload="window.__injected=6"></svg><iframe src="javascript:window.__injected=7"></iframe>\n\n**kept**';
  await saveByApi(context, {id: 'x', title: 'Hostile Text', widgets: [
    {id: 't', type: 'text', title: 'Evil', markdown, layout: {x: 0, y: 0, w: 6, h: 4}}]});
  await page.goto('/dashboard/hostile-text');
  const box = panel(page, 'Evil').locator('.markdown');
  await box.locator('strong').waitFor();
  for (const a of await box.locator('a').all()) await a.click({modifiers: []}).catch(() => {});
  const found = await box.evaluate((el) => ({
    injected: window.__injected,
    scripts: el.querySelectorAll('script, iframe').length,
    handlers: [...el.querySelectorAll('*')].flatMap((n) => n.getAttributeNames().filter((a) => a.startsWith('on'))),
    hrefs: [...el.querySelectorAll('[href]')].map((n) => n.getAttribute('href')).filter((h) => /^\s*javascript:/i.test(h)),
  }));
  assert.deepEqual(found, {injected: undefined, scripts: 0, handlers: [], hrefs: []});
  assert.equal(await box.locator('strong').innerText(), 'kept');
});

test('export then import gives an equal dashboard under a new id; duplicate; delete', async (t) => {
  const {context, page} = await signedInPage(t, 'files');
  const original = {id: 'orig-1', title: 'Exported', version: 4, owner: 'kept key', widgets: [
    {id: 'a', type: 'text', title: 'Note', markdown: 'hi', layout: {x: 0, y: 0, w: 4, h: 2}}]};
  await saveByApi(context, original);
  await page.goto('/dashboard/exported');
  const [download] = await Promise.all([page.waitForEvent('download'),
                                        page.getByRole('button', {name: 'Export JSON'}).click()]);
  assert.equal(download.suggestedFilename(), 'exported.json');
  const exported = JSON.parse(await readFile(await download.path(), 'utf8'));
  assert.deepEqual(exported, original);

  // Import into a second account: the same dashboard under a new id.
  const other = await openPage(t);
  const email = newEmail('importer');
  await registerByApi(other.context, email);
  await logIn(other.page, email);
  await other.page.getByRole('heading', {name: 'Dashboards', level: 1}).waitFor();
  const importFile = (p, name, text) => p.getByLabel('Import JSON').setInputFiles(
      {name, mimeType: 'application/json', buffer: Buffer.from(text)});
  for (const [text, error] of [['not json', 'The file is not JSON.'],
                               ['[1]', 'it should be one JSON object'],
                               ['{"widgets": []}', 'it has no title']]) {
    await importFile(other.page, 'bad.json', text);
    await other.page.getByRole('status').filter({hasText: error}).waitFor();
  }
  await importFile(other.page, 'exported.json', JSON.stringify(exported));
  await other.page.waitForURL((url) => url.pathname === '/dashboard/exported');
  await other.page.getByRole('heading', {name: 'Exported', level: 1}).waitFor();
  const imported = await loadByApi(other.context, 'exported');
  assert.notEqual(imported.id, original.id);
  assert.deepEqual({...imported, id: original.id, version: original.version}, original);
  // Imported next to the original, it takes a free address.
  await page.goto('/');
  await importFile(page, 'exported.json', JSON.stringify(exported));
  await page.waitForURL((url) => url.pathname === '/dashboard/exported-2');
  assert.equal((await loadByApi(context, 'exported-2')).title, 'Exported 2');

  // Duplicate.
  await page.goto('/dashboard/exported');
  await page.getByRole('button', {name: 'Duplicate'}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/copy-of-exported');
  const copy = await loadByApi(context, 'copy-of-exported');
  assert.notEqual(copy.id, original.id);
  assert.deepEqual(copy.widgets, original.widgets);

  // Delete, after a confirmation; the other account's slug is refused.
  await page.getByRole('button', {name: 'Delete dashboard'}).click();
  const confirm = page.getByRole('alertdialog', {name: 'Delete “Copy of Exported”?'});
  await confirm.getByRole('button', {name: 'Cancel'}).click();
  assert.equal((await loadByApi(context, 'copy-of-exported')).title, 'Copy of Exported');
  await page.getByRole('button', {name: 'Delete dashboard'}).click();
  await confirm.getByRole('button', {name: 'Delete'}).click();
  await page.waitForURL((url) => url.pathname === '/');
  await page.getByText('Deleted “Copy of Exported”.').waitFor();
  assert.equal((await context.request.get('/api/dashboards/copy-of-exported')).status(), 404);
  assert.deepEqual((await searchByApi(context, '')).map((hit) => hit.id).sort(), ['exported', 'exported-2']);

  const refused = await other.context.request.delete('/api/dashboards/exported-2');
  assert.equal(refused.status(), 404);
  assert.deepEqual(await refused.json(), {message: 'Dashboard not found'});
  assert.equal((await loadByApi(context, 'exported-2')).title, 'Exported 2', 'the owner keeps it');
  const gone = await other.context.request.delete('/api/dashboards/exported');
  assert.equal(gone.status(), 200);
  assert.deepEqual(await gone.json(), {status: 'deleted'});
  assert.equal((await loadByApi(context, 'exported')).id, 'orig-1', 'each account deletes only its own');
});

test('a draft survives a session cleared mid-edit and is offered back', async (t) => {
  const {context, page, email} = await signedInPage(t, 'draft');
  await saveByApi(context, {id: 'd', title: 'Drafty', version: 1, widgets: []});
  await page.goto('/dashboard/drafty');
  await page.getByRole('button', {name: 'Edit'}).click();
  await addPanel(page, 'Text', {'Panel title': 'Unsaved thought', 'Markdown': 'do not lose me'});
  await context.clearCookies();
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await page.waitForURL((url) => url.pathname === '/login/');
  await logIn(page, email);
  await page.waitForURL((url) => url.pathname === '/dashboard/drafty');
  const banner = page.getByRole('region', {name: 'Unsaved draft'});
  await banner.getByRole('button', {name: 'Restore draft'}).click();
  await panel(page, 'Unsaved thought').getByText('do not lose me').waitFor();
  await done(page);
  assert.deepEqual((await loadByApi(context, 'drafty')).widgets.map((w) => w.title), ['Unsaved thought']);
  await page.reload();
  await panel(page, 'Unsaved thought').waitFor();
  assert.equal(await page.getByRole('region', {name: 'Unsaved draft'}).count(), 0, 'a saved draft is dropped');
});

test('two tabs on one dashboard: the later save is told and chooses', async (t) => {
  const {context, page} = await signedInPage(t, 'tabs');
  await saveByApi(context, {id: 'two', title: 'Shared', version: 1, widgets: []});
  const second = await openPage(t, {context});
  for (const p of [page, second.page]) {
    await p.goto('/dashboard/shared');
    await p.getByRole('button', {name: 'Edit'}).click();
  }
  // The tab in front is the one the user works in (a hidden tab's frames
  // are held back by the browser).
  await page.bringToFront();
  await addPanel(page, 'Text', {'Panel title': 'From tab one'});
  await done(page);
  // Tab one goes on editing: there a save from elsewhere is only offered,
  // so it stays behind whenever the news of tab two's save arrives.
  await page.getByRole('button', {name: 'Edit'}).click();
  await addPanel(page, 'Text', {'Panel title': 'Late'});

  await second.page.bringToFront();
  await addPanel(second.page, 'Text', {'Panel title': 'From tab two'});
  // The save's answer is held until the page has read its own save back
  // through the live feed, as happens when the server is slow to answer.
  await second.page.route('**/api/dashboard', async (route) => {
    const echo = second.page.waitForResponse(async (r) => r.request().method() === 'GET' &&
        r.url().endsWith('/api/dashboards/shared') && (await r.json()).version === 3);
    const response = await route.fetch();
    await echo;
    await route.fulfill({response});
  });
  await second.page.getByRole('button', {name: 'Save', exact: true}).click();
  const conflict = second.page.getByRole('alertdialog', {name: 'Changed elsewhere'});
  await conflict.getByRole('button', {name: 'Reload'}).waitFor();
  assert.equal(await second.page.evaluate(() => document.activeElement?.textContent), 'Cancel',
               'Enter neither drops these edits nor overwrites the other tab');
  await conflict.getByRole('button', {name: 'Save anyway'}).click();
  // Exactly "Saved": "Not saved." and "Unsaved changes" hold the word too.
  await second.page.getByRole('status').filter({hasText: /^Saved$/}).waitFor();
  const stored = await loadByApi(context, 'shared');
  assert.deepEqual([stored.version, stored.widgets.map((w) => w.title)], [3, ['From tab two']]);
  assert.equal(await second.page.getByText('This dashboard was saved elsewhere.').isVisible(), false,
               'its own save is not offered back to the tab as one made elsewhere');

  // Tab one, behind now, is offered tab two's save and reloads instead.
  await page.bringToFront();
  await page.getByText('This dashboard was saved elsewhere.').waitFor();
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await page.getByRole('alertdialog', {name: 'Changed elsewhere'}).getByRole('button', {name: 'Reload'}).click();
  await panel(page, 'From tab two').waitFor();
  assert.equal(await panel(page, 'Late').count(), 0);
  assert.equal((await loadByApi(context, 'shared')).version, 3);
});

test('leaving the editor never loses work by accident: Done, Discard, a cancelled panel, Log out',
     async (t) => {
  const {context, page} = await signedInPage(t, 'flow');
  await saveByApi(context, {id: 'flow', title: 'Flow', version: 1, widgets: [
    {id: 'a', type: 'text', title: 'Kept', markdown: 'k', layout: {x: 0, y: 0, w: 4, h: 2}}]});
  await page.goto('/dashboard/flow');
  await page.getByRole('button', {name: 'Edit'}).click();
  const focused = () => page.evaluate(() => document.activeElement?.textContent);

  // Cancel in a new panel's settings leaves no empty panel behind.
  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('dialog', {name: 'Add a panel'}).getByRole('button', {name: 'Text', exact: true}).click();
  await page.getByRole('dialog', {name: 'Text settings'}).getByRole('button', {name: 'Cancel'}).click();
  await page.getByRole('status').filter({hasText: 'No panel added.'}).waitFor();
  assert.equal(await page.locator('.grid > .panel-frame').count(), 1);
  assert.equal(await focused(), 'Add panel');
  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('dialog', {name: 'Add a panel'}).getByRole('button', {name: 'Stat', exact: true}).click();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.grid > .panel-frame').count(), 1, 'Esc is a Cancel too');
  assert.equal(await page.locator('main.has-changes').count(), 0, 'nothing left to save');

  // "Done" with changes asks; Enter saves, the other choices keep editing or discard.
  await addPanel(page, 'Text', {'Panel title': 'Draft idea', 'Markdown': 'maybe'});
  await page.getByRole('button', {name: 'Done'}).click();
  const ask = page.getByRole('alertdialog', {name: 'Save your changes?'});
  await ask.waitFor();
  assert.equal(await focused(), 'Save');
  await ask.getByRole('button', {name: 'Keep editing'}).click();
  await panel(page, 'Draft idea').waitFor();
  assert.equal(await page.getByRole('button', {name: 'Add panel'}).isVisible(), true, 'still editing');

  // "Discard changes" asks with the focus on keeping them.
  await page.getByRole('button', {name: 'Discard changes'}).click();
  const discard = page.getByRole('alertdialog', {name: 'Discard your changes?'});
  await discard.waitFor();
  assert.equal(await focused(), 'Keep editing');
  await page.keyboard.press('Enter');
  await panel(page, 'Draft idea').waitFor();
  await page.getByRole('button', {name: 'Discard changes'}).click();
  await discard.getByRole('button', {name: 'Discard changes'}).click();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  await page.getByRole('status').filter({hasText: 'Changes discarded.'}).waitFor();
  assert.deepEqual(await page.locator('.grid > .panel-frame h2').allInnerTexts(), ['Kept']);
  assert.equal((await loadByApi(context, 'flow')).version, 1, 'nothing was saved');
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('plexora-draft:')).length),
               0, 'no draft left');

  // "Log out" with unsaved changes asks first, the focus on staying.
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByLabel('Title').fill('Flow renamed');
  await page.getByRole('button', {name: 'Log out'}).click();
  const leave = page.getByRole('alertdialog', {name: 'Log out without saving?'});
  await leave.waitFor();
  assert.equal(await focused(), 'Stay here');
  await page.keyboard.press('Enter');
  assert.equal(pathOf(page), '/dashboard/flow');
  assert.equal(await page.getByLabel('Title').inputValue(), 'Flow renamed');
  assert.equal((await loadByApi(context, 'flow')).title, 'Flow', 'still signed in');
  await page.getByRole('button', {name: 'Log out'}).click();
  await leave.getByRole('button', {name: 'Log out without saving'}).click();
  await page.waitForURL((url) => url.pathname === '/login/');
  assert.equal((await context.request.get('/api/dashboards/flow', {maxRedirects: 0})).status() === 200, false,
               'signed out');
});

test('auto-refresh: every 5 s in the address, fetching again, paused while the tab is hidden', async (t) => {
  const {context, page} = await signedInPage(t, 'refresh');
  let fetches = 0;
  await page.route('http://feed.example.test/**', (route) => {
    fetches += 1;
    const now = Date.now();
    return route.fulfill({headers: {'Access-Control-Allow-Origin': '*'}, contentType: 'text/csv',
                          body: `time,v\n${new Date(now - 60_000).toISOString()},1\n${new Date(now).toISOString()},${fetches}\n`});
  });
  await saveByApi(context, {id: 'rf', title: 'Wall', widgets: [
    {id: 'f', type: 'stat', title: 'Feed', data: {source: 'url', url: 'http://feed.example.test/v.csv'},
     layout: {x: 0, y: 0, w: 3, h: 2}}]});
  await page.goto('/dashboard/wall?from=now-1h&to=now');
  await panel(page, 'Feed').locator('.stat-value').filter({hasText: '1'}).waitFor();
  const picker = page.getByLabel('Auto-refresh');
  assert.deepEqual(await picker.locator('option').allInnerTexts(),
                   ['Off', '5 s', '10 s', '30 s', '1 min', '5 min', '15 min', '1 h']);
  await picker.selectOption('5s');
  await page.waitForURL((url) => url.searchParams.get('refresh') === '5s' && url.searchParams.get('from') === 'now-1h');
  const started = Date.now();
  await panel(page, 'Feed').locator('.stat-value').filter({hasText: /^2$/}).waitFor({timeout: 9000});
  assert.ok(Date.now() - started >= 4000, 'not before its time');

  // Hidden: no fetch however long it waits; shown again: one at once.
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
    Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => 'hidden'});
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const hiddenAt = fetches;
  await new Promise((resolve) => setTimeout(resolve, 6000));
  assert.equal(fetches, hiddenAt, 'nothing fetched while hidden');
  await page.evaluate(() => {
    delete document.hidden;
    delete document.visibilityState;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForFunction(() => document.querySelector('.kind-stat .stat-value')?.textContent !== '2');
  assert.equal(fetches, hiddenAt + 1, 'one fetch on showing again');

  // "Refresh now", and the setting survives a reload from the address.
  await page.getByRole('button', {name: 'Refresh now'}).click();
  await page.waitForFunction((n) => document.querySelector('.kind-stat .stat-value')?.textContent === String(n),
                             hiddenAt + 2);
  await page.reload();
  assert.equal(await page.getByLabel('Auto-refresh').inputValue(), '5s');
  await picker.selectOption('');
  await page.waitForURL((url) => !url.searchParams.has('refresh'));
});

test('zoom by dragging across a chart, into the address and the history; a crosshair on every chart',
     async (t) => {
  const {context, page} = await signedInPage(t, 'zoom');
  const now = Date.now();
  const minutes = Array.from({length: 61}, (_, i) => now - (60 - i) * 6 * 60_000 + 60_000);  // 6 h, every 6 min
  const csv = (f) => `time,v\n${minutes.map((ms, i) => `${new Date(ms).toISOString()},${f(i)}`).join('\n')}\n`;
  await saveByApi(context, {id: 'z', title: 'Zoom', widgets: [
    {id: 'a', type: 'timeseries', title: 'Alpha', data: {source: 'inline', text: csv((i) => i)}, layout: {x: 0, y: 0, w: 6, h: 4}},
    {id: 'b', type: 'timeseries', title: 'Beta', data: {source: 'inline', text: csv((i) => 100 + i)}, layout: {x: 6, y: 0, w: 6, h: 4}},
  ]});
  await page.goto('/dashboard/zoom?from=now-6h&to=now');
  await page.waitForFunction(() => document.querySelectorAll('.chart').length === 2 &&
                                   [...document.querySelectorAll('.chart')].every((c) => c.plot));
  const count = async (name) => (await chartData(page, name)).data[1].filter((v) => v !== null).length;
  assert.equal(await count('Alpha'), 61);

  // The crosshair: over Alpha, both charts show their values at that time.
  const over = await panel(page, 'Alpha').locator('.u-over').boundingBox();
  await page.mouse.move(over.x + over.width / 2, over.y + over.height / 2);
  await page.mouse.move(over.x + over.width / 2 + 3, over.y + over.height / 2, {steps: 2});
  for (const name of ['Alpha', 'Beta']) {
    await panel(page, name).locator('.chart-tooltip').filter({hasText: /v: \d+/}).waitFor();
  }
  const [tipA, tipB] = await Promise.all(['Alpha', 'Beta'].map((n) => panel(page, n).locator('.chart-tooltip').innerText()));
  const valueA = Number(/v: (\d+)/.exec(tipA)[1]);
  assert.equal(Number(/v: (\d+)/.exec(tipB)[1]), valueA + 100, 'the same moment on both');
  assert.equal(tipA.split('\n')[0], tipB.split('\n')[0], 'one time on both');
  await shot(page, 'dashboard-crosshair-1280px');

  // Drag across the middle half of Alpha: both charts show that span.
  await page.mouse.move(over.x + over.width * 0.25, over.y + over.height / 2);
  await page.mouse.down();
  await page.mouse.move(over.x + over.width * 0.75, over.y + over.height / 2, {steps: 5});
  await page.mouse.up();
  await page.waitForURL((url) => url.searchParams.get('from')?.endsWith('Z'));
  const zoomed = new URL(page.url());
  const span = Date.parse(zoomed.searchParams.get('to')) - Date.parse(zoomed.searchParams.get('from'));
  assert.ok(span > 2.5 * 3_600_000 && span < 3.5 * 3_600_000, `about three hours: ${span / 3_600_000} h`);
  await page.waitForFunction(() => [...document.querySelectorAll('.chart')].every((c) => c.plot &&
      c.plot.data[1].filter((v) => v !== null).length < 40));
  const inSpan = await count('Beta');
  assert.ok(inSpan >= 25 && inSpan <= 35, `Beta zoomed too: ${inSpan}`);

  // Back returns to the range before; zoom out and the shifts are steps too.
  await page.evaluate(() => window.history.back());  // a step within the page, no load to wait for
  await page.waitForURL((url) => url.searchParams.get('from') === 'now-6h');
  await page.waitForFunction(() => document.querySelectorAll('.chart').length === 2 &&
                                   [...document.querySelectorAll('.chart')].every((c) => c.plot));
  assert.equal(await count('Alpha'), 61);
  await page.getByRole('button', {name: 'Zoom out'}).click();
  await page.waitForURL((url) => url.searchParams.get('from') === 'now-43200s' && url.searchParams.get('to') === 'now');
  await page.getByRole('button', {name: 'Earlier'}).click();
  await page.waitForURL((url) => url.searchParams.get('to')?.endsWith('Z'));
  const shifted = new URL(page.url());
  assert.ok(Math.abs(Date.parse(shifted.searchParams.get('to')) - (Date.now() - 6 * 3_600_000)) < 60_000,
            'earlier by half of twelve hours');
  await page.evaluate(() => window.history.back());  // a step within the page, no load to wait for
  await page.waitForURL((url) => url.searchParams.get('from') === 'now-43200s');
  await page.getByLabel('Time range').selectOption({label: 'All'});
  assert.equal(await page.getByRole('button', {name: 'Zoom out'}).isDisabled(), true, 'no span to widen');
});

test('kiosk mode: the grid alone on the screen, Esc leaves it', async (t) => {
  const {context, page} = await signedInPage(t, 'kiosk');
  await saveByApi(context, {id: 'k', title: 'Wall Screen', widgets: [
    {id: 'a', type: 'text', title: 'Notice', markdown: 'hello', layout: {x: 0, y: 0, w: 12, h: 2}}]});
  await page.goto('/dashboard/wall-screen?kiosk');
  await panel(page, 'Notice').waitFor();
  const visible = () => page.evaluate(() => ['.topbar', '.page-head', '.toolbar', '.statusbar']
      .filter((sel) => [...document.querySelectorAll(sel)].some((el) => el.getBoundingClientRect().height > 0)));
  assert.deepEqual(await visible(), []);
  const frame = await panel(page, 'Notice').boundingBox();
  assert.ok(frame.width > 1280 - 40, `the grid fills the screen: ${frame.width}`);
  await shot(page, 'dashboard-kiosk-1280px');
  await page.keyboard.press('Escape');
  await page.waitForURL((url) => !url.searchParams.has('kiosk'));
  const back = await visible();
  for (const sel of ['.topbar', '.page-head', '.toolbar']) assert.ok(back.includes(sel), `${sel} is back`);
  await page.getByRole('button', {name: 'Kiosk'}).click();
  await page.waitForURL((url) => url.search === '?kiosk');
  assert.deepEqual(await visible(), []);
});

test('a panel of an unknown kind is shown with its JSON and kept byte for byte', async (t) => {
  const {context, page} = await signedInPage(t, 'unknown');
  const alien = {type: 'heatmap', 'weird key': [1, {deep: null}], layout: 'not mine', n: 1.5e-7};
  await saveByApi(context, {id: 'u', title: 'Mixed', widgets: [
    alien, {id: 't', type: 'text', title: 'Mine', markdown: 'x', layout: {x: 0, y: 0, w: 4, h: 2}}]});
  // The database may order an object's keys its own way; what the app must
  // do is send the panel back exactly as it received it.
  const received = JSON.stringify((await loadByApi(context, 'mixed')).widgets[0]);
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/dashboard') sent.push(req.postData());
  });
  await page.goto('/dashboard/mixed');
  const frame = page.locator('.grid > .panel-frame').filter({hasText: 'heatmap'});
  await frame.getByText('which this version of the app does not draw').waitFor();
  assert.deepEqual(JSON.parse(await frame.locator('pre').innerText()), alien);
  await page.getByRole('button', {name: 'Edit'}).click();
  assert.equal(await frame.getAttribute('tabindex'), null, 'an unknown panel is not moved by the app');
  await panel(page, 'Mine').focus();
  await page.keyboard.press('ArrowDown');
  await done(page);
  assert.equal(sent.length, 1);
  const body = sent[0];
  const start = body.indexOf('"widgets":[') + '"widgets":['.length;
  assert.equal(body.slice(start, start + received.length), received, 'sent back byte for byte');
  const stored = await loadByApi(context, 'mixed');
  assert.deepEqual(stored.widgets[0], alien);
  assert.deepEqual(stored.widgets[1].layout, {x: 0, y: 1, w: 4, h: 2});
});

test('data from a URL: drawn when it answers, a message in the panel when it fails', async (t) => {
  const {context, page} = await signedInPage(t, 'urls');
  await page.route('http://data.example.test/**', (route) => {
    const {pathname} = new URL(route.request().url());
    const cors = {'Access-Control-Allow-Origin': '*'};
    if (pathname === '/ok.json') {
      return route.fulfill({headers: cors, contentType: 'application/json',
                            body: JSON.stringify([{time: '2026-01-01T00:00:00Z', v: 5}, {time: '2026-01-01T00:01:00Z', v: 6}])});
    }
    if (pathname === '/shape.json') return route.fulfill({headers: cors, contentType: 'application/json', body: '{"v": 1}'});
    return route.fulfill({status: 500, headers: cors, body: 'no'});
  });
  const url = (id, title, address) => ({id, type: 'timeseries', title, data: {source: 'url', url: address},
                                        layout: {x: 0, y: Number(id) * 4, w: 6, h: 4}});
  await saveByApi(context, {id: 'urls', title: 'Remote', widgets: [
    url('0', 'Good', 'http://data.example.test/ok.json'),
    url('1', 'Shape', 'http://data.example.test/shape.json'),
    url('2', 'Broken', 'http://data.example.test/fail.csv'),
    url('3', 'Nowhere', 'http://127.0.0.1:9/never.csv'),
    url('4', 'Not web', 'file:///etc/passwd'),
    url('6', 'Relative', 'not a url'),
    {id: '5', type: 'stat', title: 'Bad cell', data: {source: 'inline', text: 'time,v\n2026-01-01T00:00:00Z,1\n2026-01-01T00:01:00Z,lots\n'},
     layout: {x: 6, y: 0, w: 3, h: 2}},
  ]});
  await page.goto('/dashboard/remote');
  await page.waitForFunction(() => document.querySelector('.chart')?.plot);
  assert.deepEqual((await chartData(page, 'Good')).data, [[T(0), T(1)], [5, 6]]);
  const cases = [
    ['Shape', 'The data must be a JSON array of objects, one per row.'],
    ['Broken', 'The data address answered 500'],
    ['Nowhere', 'The data could not be loaded from 127.0.0.1:9'],
    ['Not web', 'The data address must start with http:// or https://.'],
    ['Relative', 'The data address is not a full web address (https://…).'],
  ];
  for (const [name, text] of cases) await panel(page, name).locator('.panel-message.error').filter({hasText: text}).waitFor();
  // One bad cell costs its row only, and the panel says so.
  assert.equal(await panel(page, 'Bad cell').locator('.stat-value').innerText(), '1');
  assert.equal(await panel(page, 'Bad cell').getByRole('note').innerText(),
               '1 row left out. Line 3, column “v”: “lots” is not a number.');
  assert.equal(await panel(page, 'Good').getByRole('note').isVisible(), false);

  // The dialog refuses an address that is not a whole web address.
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByRole('button', {name: 'Settings of “Good”'}).click();
  const dialog = page.getByRole('dialog', {name: 'Time series settings'});
  await dialog.getByLabel('Data URL').fill('not a url');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.getByRole('alert').filter({hasText: 'The data URL must be a full web address'}).waitFor();
  assert.equal(await dialog.getByLabel('Data URL').evaluate((el) => el === document.activeElement), true);
  await dialog.getByLabel('Data URL').fill('http://data.example.test/ok.json?v=2');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
});

test('edits too large for the browser to keep as a draft say so', async (t) => {
  const {context, page} = await signedInPage(t, 'bigdraft');
  await saveByApi(context, {id: 'big', title: 'Big', widgets: []});
  // A browser whose storage is full refuses every write.
  await page.addInitScript(() => {
    Storage.prototype.setItem = () => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    };
  });
  await page.goto('/dashboard/big');
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByLabel('Title').fill('Big changed');
  await page.getByRole('status').filter({hasText: 'too large for this browser to keep as a draft'}).waitFor();
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
});

test('a keyboard-only pass: make, fill and save a dashboard without the pointer', async (t) => {
  const {context, page} = await signedInPage(t, 'keys');
  const tabTo = async (predicate, what) => {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(predicate)) return;
    }
    throw new Error(`Tab never reached ${what}`);
  };
  await tabTo(() => document.activeElement?.textContent === 'New dashboard', 'New dashboard');
  await page.keyboard.press('Enter');
  await page.waitForURL((url) => url.pathname === '/dashboard/');
  await page.waitForFunction(() => document.activeElement?.name === 'title');
  await page.keyboard.type('Keyboard Only');  // the title field has the focus
  await tabTo(() => document.activeElement?.textContent === 'Add panel', 'Add panel');
  await page.keyboard.press('Enter');
  await tabTo(() => document.activeElement?.textContent === 'Stat', 'Stat');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Visitors');  // the dialog starts in the panel title
  await tabTo(() => document.activeElement?.tagName === 'TEXTAREA', 'the data field');
  await page.keyboard.type('time,visitors\n1767225600,12\n1767225660,30\n');
  await tabTo(() => document.activeElement?.textContent === 'Apply', 'Apply');
  await page.keyboard.press('Enter');
  await panel(page, 'Visitors').locator('.stat-value').filter({hasText: '30'}).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-labelledby') !== null), true,
               'the focus returns to the panel');
  await page.keyboard.press('Shift+ArrowRight');
  await tabTo(() => document.activeElement?.textContent === 'Done', 'Done');
  await page.keyboard.press('Enter');
  await page.getByRole('alertdialog', {name: 'Save your changes?'}).waitFor();
  await page.keyboard.press('Enter');
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  const stored = await loadByApi(context, 'keyboard-only');
  assert.deepEqual(stored.widgets.map((w) => [w.type, w.title, w.layout.w]), [['stat', 'Visitors', 4]]);
});

test('axe-core finds no violation on any page, light or dark; the not-found page offers a search', async (t) => {
  const {context, page, email} = await signedInPage(t, 'axe');
  await saveByApi(context, {id: 'ax', title: 'Quarterly Sales 2025', version: 1, widgets: [
    {id: 's', type: 'timeseries', title: 'Series', data: {source: 'inline', text: kSeriesCsv}, layout: {x: 0, y: 0, w: 6, h: 4}},
    {id: 'b', type: 'bar', title: 'Bars', data: {source: 'inline', text: 'k,v\na,1\nb,2\n'}, layout: {x: 6, y: 0, w: 6, h: 4}},
    {id: 't', type: 'table', title: 'Rows', data: {source: 'inline', text: 'k,v\na,1\n'}, layout: {x: 0, y: 4, w: 4, h: 3}},
    {id: 'k', type: 'stat', title: 'Stat', data: {source: 'inline', text: 'k,v\na,1\n'}, layout: {x: 4, y: 4, w: 4, h: 3}},
    {id: 'x', type: 'text', title: 'Words', markdown: '## Notes\n\nSome *text*.', layout: {x: 8, y: 4, w: 4, h: 3}},
    {type: 'mystery', id: 'm'},
  ]});
  const screens = [
    ['list', async () => { await page.goto('/'); await page.getByRole('status').filter({hasText: '1 dashboard'}).waitFor(); }],
    ['view', async () => { await page.goto('/dashboard/quarterly-sales-2025'); await page.waitForFunction(() => document.querySelector('.chart')?.plot); }],
    ['edit', async () => { await page.getByRole('button', {name: 'Edit'}).click(); await page.getByRole('button', {name: 'Done'}).waitFor(); }],
    ['settings', async () => { await page.getByRole('button', {name: 'Settings of “Series”'}).click(); await page.getByRole('dialog').waitFor(); }],
    ['add', async () => { await page.keyboard.press('Escape'); await page.getByRole('button', {name: 'Add panel'}).click(); await page.getByRole('dialog', {name: 'Add a panel'}).waitFor(); }],
    ['not-found', async () => { await page.goto('/dashboard/quarterly-sales'); await page.getByRole('heading', {name: 'Dashboard not found'}).waitFor(); }],
    ['login', async () => { await context.clearCookies(); await page.goto('/login/'); await page.getByRole('button', {name: 'Log in'}).waitFor(); }],
    ['register', async () => { await page.goto('/register/'); await page.getByRole('button', {name: 'Create account'}).waitFor(); }],
  ];
  const found = {};
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({colorScheme: scheme});
    await logIn(page, email);
    await page.waitForURL((url) => url.pathname === '/');
    for (const [name, reach] of screens) {
      await reach();
      found[`${name} ${scheme}`] = await seriousViolations(page, {all: true});
      if (['list', 'view', 'settings', 'not-found', 'login'].includes(name)) await shot(page, `${name}-${scheme}-1280px`);
      if (name === 'not-found') {
        await page.getByRole('link', {name: '“quarterly sales”'}).click();
        await page.getByRole('status').filter({hasText: '1 dashboard'}).waitFor();
        assert.equal(new URL(page.url()).searchParams.get('q'), 'quarterly sales');
      }
    }
  }
  assert.deepEqual(found, Object.fromEntries(['light', 'dark'].flatMap((scheme) =>
    screens.map(([name]) => [`${name} ${scheme}`, []]))));
});

test('the login page and the dashboard list stay under 100 KB; chart code loads only with a dashboard', async (t) => {
  // Each page in a fresh context, so nothing comes from the browser's cache.
  const measure = async (login) => {
    const {context, page} = await openPage(t);
    if (login) {
      const email = newEmail('budget');
      await registerByApi(context, email);
      const reply = await context.request.post('/login', {data: {email, password: 'correct horse battery'}});
      assert.equal(reply.status(), 200);
    }
    const bytes = new Map();
    page.on('response', async (res) => {
      const body = await res.body().catch(() => Buffer.alloc(0));
      bytes.set(new URL(res.url()).pathname, body.length);
    });
    await page.goto(login ? '/' : '/login/');
    await (login ? page.getByRole('status').filter({hasText: 'No dashboards yet'})
                 : page.getByRole('button', {name: 'Log in'})).waitFor();
    await page.waitForLoadState('networkidle');
    return {total: [...bytes.values()].reduce((a, b) => a + b, 0), paths: [...bytes.keys()]};
  };
  const login = await measure(false);
  const list = await measure(true);
  t.diagnostic(`login page ${login.total} bytes, list page ${list.total} bytes`);
  assert.ok(login.total > 10_000 && login.total < 100_000, `login page: ${login.total} bytes`);
  assert.ok(list.total > 10_000 && list.total < 100_000, `list page: ${list.total} bytes`);
  for (const m of [login, list]) {
    assert.equal(m.paths.some((p) => p.includes('/vendor/')), false, 'no chart code before a dashboard');
  }
});

test('a panel on its own: linked by the address, left with Esc or Back; its data inspected and saved as CSV', async (t) => {
  const {context, page} = await signedInPage(t, 'alone');
  const csv = 'host,load,note\nalpha,1.5,ok\n"b,c",2,=1+2\n';
  await saveByApi(context, {id: 'al', title: 'Alone Here', widgets: [
    {id: 'tbl', type: 'table', title: 'Hosts', data: {source: 'inline', text: csv}, layout: {x: 0, y: 0, w: 6, h: 3}},
    {id: 'txt', type: 'text', title: 'Notes', markdown: 'hello', layout: {x: 6, y: 0, w: 6, h: 3}}]});
  await page.goto('/dashboard/alone-here');
  await panel(page, 'Notes').waitFor();
  await page.getByRole('button', {name: 'View “Hosts” alone'}).click();
  await page.waitForURL((url) => url.searchParams.get('panel') === 'tbl');
  await page.getByRole('button', {name: '← Back to the dashboard'}).waitFor();
  const box = await panel(page, 'Hosts').boundingBox();
  const grid = await page.locator('.grid').boundingBox();
  assert.ok(box.width >= grid.width - 1 && box.height > 500, `the panel fills the page: ${box.width}×${box.height}`);
  assert.equal(await panel(page, 'Notes').count(), 0, 'the other panel is out of sight');
  assert.equal(await page.getByRole('button', {name: 'Edit'}).isVisible(), false);
  await shot(page, 'dashboard-panel-alone-1280px');
  await page.keyboard.press('Escape');
  await page.waitForURL((url) => !url.searchParams.has('panel'));
  await panel(page, 'Notes').waitFor();
  // Esc stepped back in the history: Back now leaves the dashboard, and
  // Back from the panel alone returns to the dashboard.
  await page.getByRole('button', {name: 'View “Hosts” alone'}).click();
  await page.waitForURL((url) => url.searchParams.get('panel') === 'tbl');
  await page.goBack();
  await page.waitForURL((url) => url.pathname === '/dashboard/alone-here' && url.search === '');
  await panel(page, 'Notes').waitFor();
  await page.goBack();
  await page.waitForURL((url) => url.pathname === '/');

  // Opened from a link: Esc goes to the dashboard, Back to where it was.
  await page.goto('/dashboard/alone-here?panel=tbl');
  await panel(page, 'Hosts').waitFor();
  assert.equal(await panel(page, 'Notes').count(), 0);
  await page.getByRole('button', {name: '← Back to the dashboard'}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/alone-here' && url.search === '');
  await panel(page, 'Notes').waitFor();
  await page.goto('/dashboard/alone-here?panel=nothing');
  await page.getByText('This dashboard has no such panel.').waitFor();

  await page.goto('/dashboard/alone-here');
  assert.equal(await page.getByRole('button', {name: 'Inspect data of “Notes”'}).count(), 0, 'a text has no data');
  await page.getByRole('button', {name: 'Inspect data of “Hosts”'}).click();
  const dialog = page.getByRole('dialog', {name: 'Data of “Hosts”'});
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.innerText.split('\t'))),
                   [['alpha', '1.5', 'ok'], ['b,c', '2', '=1+2']]);
  await shot(page, 'dashboard-inspect-1280px');
  const [download] = await Promise.all([page.waitForEvent('download'),
                                        dialog.getByRole('button', {name: 'Download CSV'}).click()]);
  assert.equal(download.suggestedFilename(), 'Hosts.csv');
  const saved = await readFile(await download.path(), 'utf8');
  assert.equal(saved, 'host,load,note\r\nalpha,1.5,ok\r\n"b,c",2,\'=1+2\r\n');
  await page.keyboard.press('Escape');
  await dialog.waitFor({state: 'detached'});
  assert.equal(new URL(page.url()).search, '', 'Esc closed the dialog, not the page');

  await page.setViewportSize({width: 375, height: 740});
  await page.goto('/dashboard/alone-here?panel=tbl');
  await panel(page, 'Hosts').waitFor();
  const small = await panel(page, 'Hosts').boundingBox();
  assert.ok(small.width > 330 && small.width <= 375, `fits the phone: ${small.width}`);
  await shot(page, 'dashboard-panel-alone-375px');
});

test('units and decimals: bytes and seconds scaled, decimals set in the settings, a long stat on one line', async (t) => {
  const {context, page} = await signedInPage(t, 'units');
  const at = (i) => new Date(Date.now() - (5 - i) * 60_000).toISOString();
  const series = `time,used\n${[0, 1, 2, 3, 4].map((i) => `${at(i)},${(i + 1) * 1536 * 1024}`).join('\n')}\n`;
  await saveByApi(context, {id: 'un', title: 'Units Here', widgets: [
    {id: 'm', type: 'stat', title: 'Memory', unit: 'bytes', sparkline: false, data: {source: 'inline', text: series},
     layout: {x: 0, y: 0, w: 4, h: 2}},
    {id: 'l', type: 'stat', title: 'Latency', unit: 'ms', sparkline: false,
     data: {source: 'inline', text: `time,p99\n${at(4)},90000\n`}, layout: {x: 4, y: 0, w: 4, h: 2}},
    {id: 'w', type: 'stat', title: 'Wide', unit: 'orders', decimals: 2, sparkline: false,
     data: {source: 'inline', text: `time,n\n${at(4)},123456789012.5\n`}, layout: {x: 8, y: 0, w: 2, h: 2}}]});
  await page.goto('/dashboard/units-here');
  const value = (name) => panel(page, name).locator('.stat-value');
  await value('Memory').waitFor();
  assert.equal(await value('Memory').innerText(), '7.5 MiB');
  assert.equal(await value('Latency').innerText(), '1.5 min');
  assert.equal(await value('Wide').innerText(), '123,456,789,012.50 orders');
  const fits = await value('Wide').evaluate((el) => ({
    lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    inside: el.scrollWidth <= el.parentElement.clientWidth + 1}));
  assert.deepEqual(fits, {lines: 1, inside: true}, 'the number keeps to one line inside its panel');
  await shot(page, 'dashboard-units-1280px');

  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByRole('button', {name: 'Settings of “Memory”'}).click();
  const dialog = page.getByRole('dialog', {name: 'Stat settings'});
  await dialog.getByLabel('Decimals').fill('1.5');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.getByText('Decimals must be a whole number from 0 to 10, or empty.').waitFor();
  await dialog.getByLabel('Decimals').fill('3');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
  assert.equal(await value('Memory').innerText(), '7.500 MiB');
  await done(page);
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  assert.equal((await loadByApi(context, 'units-here')).widgets[0].decimals, 3);

  await page.setViewportSize({width: 375, height: 740});
  await page.reload();
  await value('Wide').waitFor();
  const phone = await value('Wide').evaluate((el) => el.scrollWidth <= el.parentElement.clientWidth + 1);
  assert.equal(phone, true, 'fits on a phone too');
  await shot(page, 'dashboard-units-375px');
});

test('a time series of two units draws the second on a right axis, set from the settings', async (t) => {
  const {context, page} = await signedInPage(t, 'axes');
  const at = (i) => new Date(Date.now() - (5 - i) * 60_000).toISOString();
  const csv = `time,used,latency\n${[0, 1, 2, 3, 4].map((i) => `${at(i)},${(i + 1) * 1024 ** 2},${0.1 * (i + 1)}`).join('\n')}\n`;
  await saveByApi(context, {id: 'two-axes-d', title: 'Two Axes', widgets: [
    {id: 's', type: 'timeseries', title: 'Memory and latency', unit: 'bytes', data: {source: 'inline', text: csv},
     layout: {x: 0, y: 0, w: 12, h: 4}}]});
  await page.goto('/dashboard/two-axes');
  const chart = panel(page, 'Memory and latency').locator('.chart');
  const axesOf = () => chart.evaluate((el) => ({
    scales: el.plot.series.slice(1).map((s) => s.scale),
    axes: el.plot.axes.length,
    // The labels each axis writes at a tick, and the span of its scale.
    labels: el.plot.axes.slice(1).map((a) => a.values(el.plot, [0.25, 3 * 1024 ** 2])),
    spans: ['y', 'y2'].map((k) => (el.plot.scales[k] ? [el.plot.scales[k].min, el.plot.scales[k].max] : null))}));
  await page.waitForFunction((el) => el.plot, await chart.elementHandle());
  assert.deepEqual((await axesOf()).scales, ['y', 'y'], 'one unit, one axis');

  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByRole('button', {name: 'Settings of “Memory and latency”'}).click();
  const dialog = page.getByRole('dialog', {name: 'Time series settings'});
  await dialog.getByLabel('Units of series').fill('latency');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.getByText('“latency” is not a series and its unit (e.g. latency=s).').waitFor();
  await dialog.getByLabel('Units of series').fill('latency=s');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
  await page.waitForFunction((el) => el.plot?.axes.length === 3, await chart.elementHandle());
  const two = await axesOf();
  assert.deepEqual(two.scales, ['y', 'y2']);
  assert.deepEqual(two.labels, [['0.25 B', '3 MiB'], ['250 ms', '873.8 h']], 'bytes on the left, seconds on the right');
  assert.ok(two.spans[0][1] >= 5 * 1024 ** 2 && two.spans[1][1] < 1,
            `each axis spans its own series: ${JSON.stringify(two.spans)}`);
  await done(page);
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  assert.deepEqual((await loadByApi(context, 'two-axes')).widgets[0].seriesUnits, {latency: 's'});
  await shot(page, 'dashboard-two-axes-1280px');
  await page.setViewportSize({width: 375, height: 740});
  await shot(page, 'dashboard-two-axes-375px');
});
