// Share links, live views, history and sessions that end, against the live
// stack in Debian's Chromium: a link opened with no cookie shows the
// dashboard read-only, refuses saves and stops working once revoked; two
// browsers on one dashboard see each other's saves within a second; a
// replaced version is listed, viewed and restored; "Log out everywhere"
// ends the account's other browsers, and a cookie copied before a logout
// is refused.

import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import {loadByApi, logIn, openPage, pathOf, saveByApi, signedInPage, useStack, within} from './session.mjs';

const state = useStack();
const kShots = process.env.PLEXORA_ARTIFACTS_DIR ??
    path.resolve(process.env.PLEXORA_SOURCE_DIR ?? '.', 'build/test-artifacts');

const panel = (page, name) => page.getByRole('listitem', {name, exact: true});
const text = (id, title, markdown, x = 0) =>
  ({id, type: 'text', title, markdown, layout: {x, y: 0, w: 4, h: 2}});

async function shot(page, name) {
  await mkdir(kShots, {recursive: true});
  await page.screenshot({path: path.join(kShots, `${name}.png`), fullPage: true});
}

// A share link made through the owner's API.
async function share(context, slug, body = {}) {
  const reply = await context.request.post(`/api/dashboards/${slug}/shares`, {data: body});
  assert.equal(reply.status(), 200, await reply.text());
  return reply.json();
}

test('a share link shows the dashboard without a login, read-only, until it is revoked', async (t) => {
  const {context} = await signedInPage(t, 'sharer');
  await saveByApi(context, {id: 'wall', title: 'Wall Screen', version: 1, widgets: [
    text('a', 'Alpha', 'first **panel**'), text('b', 'Beta', 'second', 4)]});
  const made = await share(context, 'wall-screen');
  assert.match(made.token, /^[A-Za-z0-9_-]{22}$/, '128 random bits, base64url');
  assert.equal(made.url, `/s/${made.token}`);

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL, viewport: {width: 1280, height: 800}});
  t.after(() => stranger.close());
  const {page} = await openPage(t, {context: stranger});
  await page.goto(made.url);
  await page.getByRole('heading', {name: 'Wall Screen', level: 1}).waitFor();
  await panel(page, 'Alpha').locator('strong').waitFor();
  assert.equal(await panel(page, 'Beta').innerText().then((s) => s.includes('second')), true);
  assert.equal(await page.getByRole('button', {name: 'Edit'}).count(), 0, 'no editor for a viewer');
  assert.deepEqual(await stranger.cookies(), [], 'the viewer holds no session');
  await shot(page, 'shared-dashboard');

  // The time range is the viewer's own: it changes the address, saves nothing.
  await page.getByLabel('Time range').selectOption({label: 'Last 24 hours'});
  await within(1000, () => new URL(page.url()).searchParams.get('from') === 'now-24h');
  assert.equal((await loadByApi(context, 'wall-screen')).version, 1);

  // Nothing can be written with the link: the owner's calls want a session.
  for (const [method, url, data] of [
    ['post', '/api/dashboard', {dashboard: {id: 'wall', title: 'Wall Screen', widgets: []}}],
    ['post', '/api/dashboards/wall-screen/shares', {}],
    ['delete', '/api/dashboards/wall-screen', undefined],
    ['get', '/api/dashboards/wall-screen/history', undefined],
  ]) {
    const reply = await stranger.request[method](url, {data, maxRedirects: 0});
    assert.equal(reply.status(), 302, `${method} ${url} from the link's browser`);
  }
  assert.equal((await loadByApi(context, 'wall-screen')).widgets.length, 2);

  // Kiosk: the dashboard alone.
  await page.goto(`${made.url}?kiosk`);
  await panel(page, 'Alpha').waitFor();
  assert.equal(await page.locator('header.topbar').count(), 0);
  await shot(page, 'shared-kiosk');

  // The owner lists and revokes; the open page clears itself, the link is dead.
  const listed = await (await context.request.get('/api/dashboards/wall-screen/shares')).json();
  assert.deepEqual(listed.map((s) => [s.id, s.revoked, s.usable]), [[made.share.id, false, true]]);
  assert.ok(!JSON.stringify(listed).includes(made.token), 'the token itself is never listed');
  const revoked = await context.request.delete(`/api/dashboards/wall-screen/shares/${made.share.id}`);
  assert.equal(revoked.status(), 200);
  const took = await within(1500, async () => (await page.getByRole('heading', {name: 'This link does not work'}).count()) > 0);
  assert.ok(took < 1500, `cleared after ${took} ms`);
  assert.equal(await panel(page, 'Alpha').count(), 0);
  assert.equal((await stranger.request.get(`/api/s/${made.token}`)).status(), 404);
});

test('a share link made in the Share dialog opens; an expired one does not', async (t) => {
  const {context, page} = await signedInPage(t, 'dialog');
  await saveByApi(context, {id: 'sd', title: 'Dialog Made', version: 1, widgets: [text('n', 'Note', 'hello')]});
  await page.goto('/dashboard/dialog-made');
  await page.getByRole('button', {name: 'Share'}).click();
  const dialog = page.getByRole('dialog', {name: 'Share a read-only link'});
  await dialog.getByLabel('Link expires').selectOption({label: '1 hour'});
  await dialog.getByRole('button', {name: 'Create link'}).click();
  const url = await dialog.getByLabel('Share link').inputValue();
  assert.match(url, /\/s\/[A-Za-z0-9_-]{22}$/);
  await dialog.locator('.share-entry').first().waitFor();
  assert.match(await dialog.locator('.share-entry').first().innerText(), /expires/);
  await shot(page, 'share-dialog');

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => stranger.close());
  const viewer = await stranger.newPage();
  await viewer.goto(url);
  await panel(viewer, 'Note').waitFor();

  // An expiry in the past cannot be asked for; one second can, and passes.
  assert.equal((await context.request.post('/api/dashboards/dialog-made/shares', {data: {expiresIn: -5}})).status(), 400);
  const brief = await share(context, 'dialog-made', {expiresIn: 1});
  await within(3000, async () => (await stranger.request.get(`/api/s/${brief.token}`)).status() === 404);
});

test('two browsers on one dashboard: a save in one is seen by the other within a second', async (t) => {
  const {context, page, email} = await signedInPage(t, 'live');
  await saveByApi(context, {id: 'lv', title: 'Live One', version: 1, widgets: [text('p', 'Panel', 'before')]});
  const other = await openPage(t);
  await logIn(other.page, email);
  await other.page.waitForURL((url) => url.pathname === '/');

  await page.goto('/dashboard/live-one');
  await other.page.goto('/dashboard/live-one');
  await panel(page, 'Panel').getByText('before').waitFor();
  await panel(other.page, 'Panel').getByText('before').waitFor();
  // Give both streams their first byte before saving.
  await new Promise((r) => setTimeout(r, 200));

  // The view reloads in place.
  await saveByApi(context, {id: 'lv', title: 'Live One', version: 2, widgets: [text('p', 'Panel', 'after')]});
  const seen = await within(1000, async () => (await panel(other.page, 'Panel').getByText('after').count()) > 0);
  await within(1000, async () => (await panel(page, 'Panel').getByText('after').count()) > 0);
  assert.ok(seen <= 1000, `seen after ${seen} ms`);

  // The editor offers the new version and keeps its own until asked.
  await other.page.getByRole('button', {name: 'Edit'}).click();
  await other.page.getByLabel('Title').fill('Live One');
  await saveByApi(context, {id: 'lv', title: 'Live One', version: 3, widgets: [text('p', 'Panel', 'third')]});
  await other.page.getByText('This dashboard was saved elsewhere.', {exact: true}).waitFor({timeout: 1000});
  assert.equal(await panel(other.page, 'Panel').getByText('after').count(), 1, 'the editor keeps what it shows');
  await other.page.getByRole('button', {name: 'Load it'}).click();
  await panel(other.page, 'Panel').getByText('third').waitFor();

  // An offer left unanswered when the editor closes goes once the view
  // reloads in place: it would bring back the version just replaced.
  await saveByApi(context, {id: 'lv', title: 'Live One', version: 4, widgets: [text('p', 'Panel', 'fourth')]});
  const offer = other.page.getByText('This dashboard was saved elsewhere.', {exact: true});
  await offer.waitFor({timeout: 1000});
  await other.page.getByRole('button', {name: 'Done'}).click();
  await other.page.getByRole('button', {name: 'Edit'}).waitFor();
  await saveByApi(context, {id: 'lv', title: 'Live One', version: 5, widgets: [text('p', 'Panel', 'fifth')]});
  await panel(other.page, 'Panel').getByText('fifth').waitFor({timeout: 1000});
  assert.equal(await offer.isVisible(), false, 'no offer of a replaced version');
});

test('History lists replaced versions, shows one, and Restore saves it back', async (t) => {
  const {context, page} = await signedInPage(t, 'history');
  for (const [v, words] of [[1, 'one'], [2, 'two'], [3, 'three']]) {
    await saveByApi(context, {id: 'h', title: 'Kept', version: v, widgets: [text('p', 'Words', words)]});
  }
  const listed = await (await context.request.get('/api/dashboards/kept/history')).json();
  assert.equal(listed.length, 2, 'each save keeps the version it replaced');
  assert.ok(listed[0].replacedAt >= listed[1].replacedAt, 'newest first');

  await page.goto('/dashboard/kept');
  await panel(page, 'Words').getByText('three').waitFor();
  await page.getByRole('button', {name: 'History'}).click();
  const dialog = page.getByRole('dialog', {name: 'History'});
  await dialog.locator('.history-entry').first().waitFor();
  assert.equal(await dialog.locator('.history-entry').count(), 2);
  await shot(page, 'history-dialog');
  await dialog.locator('.history-entry').nth(1).getByRole('button', {name: 'View'}).click();
  await panel(page, 'Words').getByText('one').waitFor();
  await page.getByText(/Viewing the version replaced on/).waitFor();
  await page.getByRole('button', {name: 'Restore'}).click();
  await page.getByText('Restored.', {exact: false}).waitFor();
  const stored = await loadByApi(context, 'kept');
  assert.equal(stored.widgets[0].markdown, 'one');
  assert.equal(stored.version, 4, 'a restore is a save');
  const after = await (await context.request.get('/api/dashboards/kept/history')).json();
  assert.equal(after.length, 3, 'the restore kept the version it replaced');
  const newest = await (await context.request.get(`/api/dashboards/kept/history/${after[0].version}`)).json();
  assert.equal(newest.widgets[0].markdown, 'three');
});

test('a logged-out cookie is refused, and Log out everywhere ends the other browsers', async (t) => {
  const {context, page, email} = await signedInPage(t, 'ends');
  const copied = (await context.cookies()).find((c) => c.name === 'plexora-session');
  assert.ok(copied);
  await page.getByRole('button', {name: 'Log out', exact: true}).click();
  await page.waitForURL((url) => url.pathname === '/login/');
  const thief = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => thief.close());
  await thief.addCookies([copied]);
  const replay = await thief.request.get('/', {maxRedirects: 0});
  assert.equal(replay.status(), 302);
  assert.equal(replay.headers().location, '/login');

  // Two browsers signed in; "Log out everywhere" in one ends both.
  const first = await openPage(t);
  await logIn(first.page, email);
  await first.page.waitForURL((url) => url.pathname === '/');
  const second = await openPage(t);
  await logIn(second.page, email);
  await second.page.waitForURL((url) => url.pathname === '/');
  // The confirmation is the one dialog this test expects.
  first.page.removeAllListeners('dialog');
  first.page.on('dialog', (d) => d.accept());
  await first.page.getByText('Sessions', {exact: true}).click();
  await first.page.getByRole('button', {name: 'Log out everywhere'}).click();
  await first.page.waitForURL((url) => url.pathname === '/login/');
  await within(1000, async () => (await second.context.request.get('/', {maxRedirects: 0})).status() === 302);
  await second.page.goto('/');
  await second.page.waitForURL((url) => url.pathname.startsWith('/login'));
  // A new login works at once.
  await logIn(second.page, email);
  await second.page.waitForURL((url) => url.pathname === '/');
  assert.equal(pathOf(second.page), '/');
});

// Pixels of a PNG, read by the browser itself: {width, height, at(x, y)}.
async function decodePng(page, bytes) {
  const data = await page.evaluate(async (b64) => {
    // (From the bytes, not a data: URL, which the page's policy refuses.)
    const blob = new Blob([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], {type: 'image/png'});
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    return {width: bitmap.width, height: bitmap.height,
            rgba: Array.from(ctx.getImageData(0, 0, bitmap.width, bitmap.height).data)};
  }, bytes.toString('base64'));
  return {...data, at: (x, y) => data.rgba.slice((y * data.width + x) * 4, (y * data.width + x) * 4 + 3)};
}

// How many pixels of the box [x0, x1) × [y0, y1) pass `test`.
function count(png, [x0, y0, x1, y1], test) {
  let n = 0;
  for (let y = y0; y < y1; ++y) for (let x = x0; x < x1; ++x) if (test(png.at(x, y))) ++n;
  return n;
}

test('a dashboard\'s picture has its panels drawn, at the chosen size, and one panel alone', async (t) => {
  const {context, page} = await signedInPage(t, 'picture');
  const csv = 'time,v\n2026-01-01T00:00:00Z,1\n2026-01-01T01:00:00Z,5\n2026-01-01T02:00:00Z,3\n';
  await saveByApi(context, {id: 'pic', title: 'Picture', version: 1, widgets: [
    {id: 's', type: 'timeseries', title: 'Series', data: {source: 'inline', text: csv}, layout: {x: 0, y: 0, w: 8, h: 4}},
    {id: 'n', type: 'text', title: 'Note', markdown: '# Big words', layout: {x: 8, y: 0, w: 4, h: 4}}]});

  const reply = await context.request.get('/api/dashboards/picture/png');
  assert.equal(reply.status(), 200, await reply.text());
  assert.equal(reply.headers()['content-type'], 'image/png');
  const png = await decodePng(page, await reply.body());
  assert.deepEqual([png.width, png.height], [1280, 800], 'the default size');
  const blue = ([r, g, b]) => b > r + 60 && b > g + 30;
  const ink = ([r, g, b]) => r < 80 && g < 80 && b < 80;
  // The series' line in the left two thirds, the note's heading on the right.
  assert.ok(count(png, [0, 100, 850, 450], blue) > 200, 'the time series is drawn');
  assert.ok(count(png, [860, 100, 1280, 200], ink) > 200, 'the text panel is drawn');
  assert.ok(count(png, [0, 500, 1280, 800], ink) === 0, 'nothing below the panels');

  const one = await context.request.get('/api/dashboards/picture/png?panel=s&width=600&height=400');
  assert.equal(one.status(), 200);
  const panelPng = await decodePng(page, await one.body());
  assert.deepEqual([panelPng.width, panelPng.height], [600, 400]);
  assert.ok(count(panelPng, [0, 0, 600, 400], blue) > 150, 'the one panel is drawn');
  assert.equal(count(panelPng, [0, 0, 600, 400], ink) < 2000, true, 'without the note\'s big heading');

  // Sizes out of range are refused; a picture needs a session; its share
  // does not stay behind in the owner's list.
  assert.equal((await context.request.get('/api/dashboards/picture/png?width=5')).status(), 400);
  assert.equal((await context.request.get('/api/dashboards/nothing/png')).status(), 404);
  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => stranger.close());
  assert.equal((await stranger.request.get('/api/dashboards/picture/png', {maxRedirects: 0})).status(), 302);
  assert.deepEqual(await (await context.request.get('/api/dashboards/picture/shares')).json(), []);
  await mkdir(kShots, {recursive: true});
  const {writeFile} = await import('node:fs/promises');
  await writeFile(path.join(kShots, 'dashboard-picture.png'), await reply.body());
});

test('a shared Link panel\'s thumbnail comes through the link, for the stored address only', async (t) => {
  const {context} = await signedInPage(t, 'thumbs');
  // The address the owner put on the dashboard: a page of this stack, so
  // the renderer has something real to take.
  const stored = `${state.stack.baseURL}/login`;
  await saveByApi(context, {id: 'th', title: 'Thumbs', version: 1, widgets: [
    {id: 'l', type: 'link', title: 'Sign-in page', url: stored, layout: {x: 0, y: 0, w: 6, h: 4}},
    text('n', 'Note', 'not a link', 6)]});
  const made = await share(context, 'thumbs');

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL, viewport: {width: 1280, height: 800}});
  t.after(() => stranger.close());
  const viewer = await stranger.newPage();
  const asked = [];
  viewer.on('request', (r) => { if (/\/render\b/.test(r.url())) asked.push(new URL(r.url()).pathname); });
  await viewer.goto(made.url);
  const img = panel(viewer, 'Sign-in page').getByRole('img', {name: /Thumbnail of/});
  await img.waitFor();
  // Loaded, with no cookie in this browser.
  await within(15000, () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
  assert.deepEqual(await stranger.cookies(), []);
  assert.deepEqual([...new Set(asked)], [`/api/s/${made.token}/render`], 'through the link, never /api/render');
  await shot(viewer, 'shared-link-thumbnail');

  const render = (q) => stranger.request.get(`/api/s/${made.token}/render?${q}`);
  const ok = await render('panel=l');
  assert.equal(ok.status(), 200);
  assert.equal(ok.headers()['content-type'], 'image/png');
  // Only a Link panel of this dashboard, by its id: an address the viewer
  // sends is never read, and the session-bound renderer stays closed.
  for (const q of ['panel=n', 'panel=zz', `url=${encodeURIComponent('https://example.test/')}`,
                   `panel=zz&url=${encodeURIComponent(stored)}`]) {
    assert.equal((await render(q)).status(), 404, q);
  }
  assert.equal((await stranger.request.get(`/api/render?url=${encodeURIComponent(stored)}`, {maxRedirects: 0})).status(), 401);

  const revoked = await context.request.delete(`/api/dashboards/thumbs/shares/${made.share.id}`);
  assert.equal(revoked.status(), 200);
  // A revoked link renders nothing.
  await within(1500, async () => (await render('panel=l')).status() === 404);
});
