// The browser application against the live stack (document server and web
// server), driven through Debian's Chromium: registration and login, the
// dashboard list and its search, the editor and its saves, logout and the
// server's guard, the escaping of user text, and the layout on a wide and a
// narrow screen. Every test works in a fresh browser context (its own
// cookies) with an account of its own.

import assert from 'node:assert/strict';
import {mkdtemp, rm, stat} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {chromium} from 'playwright-core';

import {findChromium, startStack} from './stack.mjs';

const kPassword = 'correct horse battery';
let stack;
let browser;
let accounts = 0;

before(async () => {
  stack = await startStack();
  browser = await chromium.launch({executablePath: findChromium()});
});

after(async () => {
  await browser?.close();
  try {
    stack?.assertRunning();
  } finally {
    await stack?.stop();
  }
});

// A context with a page, failing the test on any script error or dialog the
// app did not mean to raise.
async function openPage(t, viewport = {width: 1280, height: 800}) {
  stack.assertRunning();
  const context = await browser.newContext({baseURL: stack.baseURL, viewport});
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`unexpected dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  t.after(() => assert.deepEqual(problems, [], 'the page ran without errors or dialogs'));
  return {context, page};
}

function newEmail(tag) {
  accounts += 1;
  return `${tag}-${accounts}-${process.pid}@example.test`;
}

async function registerByApi(context, email) {
  const reply = await context.request.post('/api/register/user',
                                           {data: {email, password: kPassword}});
  assert.equal(reply.status(), 200, await reply.text());
}

async function logIn(page, email, password = kPassword) {
  await page.goto('/login/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', {name: 'Log in'}).click();
}

// A fresh account, logged in, on the dashboard list.
async function signedInPage(t, tag, viewport) {
  const {context, page} = await openPage(t, viewport);
  const email = newEmail(tag);
  await registerByApi(context, email);
  await logIn(page, email);
  await page.waitForURL((url) => url.pathname === '/');
  await page.getByRole('heading', {name: 'Dashboards', level: 1}).waitFor();
  return {context, page, email};
}

async function saveByApi(context, dashboard) {
  const reply = await context.request.post('/api/dashboard', {data: {dashboard}});
  assert.equal(reply.status(), 200, await reply.text());
  return (await reply.json()).slug;
}

async function searchByApi(context, q) {
  const reply = await context.request.get(`/api/search/?q=${encodeURIComponent(q)}`);
  assert.equal(reply.status(), 200);
  return reply.json();
}

function pathOf(page) {
  return new URL(page.url()).pathname;
}

test('registering, then logging in, lands on the dashboard list', async (t) => {
  const {page} = await openPage(t);
  const email = newEmail('register');

  await page.goto('/register/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password', {exact: true}).fill(kPassword);
  await page.getByLabel('Repeat password').fill(`${kPassword}x`);
  await page.getByRole('button', {name: 'Create account'}).click();
  await page.getByRole('alert').filter({hasText: 'The two passwords differ'}).waitFor();

  await page.getByLabel('Repeat password').fill(kPassword);
  await page.getByRole('button', {name: 'Create account'}).click();
  await page.waitForURL((url) => url.pathname === '/login/');
  await page.getByRole('status').filter({hasText: 'Your account has been created'}).waitFor();

  // The same address again is refused, and says so.
  await page.goto('/register/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password', {exact: true}).fill(kPassword);
  await page.getByLabel('Repeat password').fill(kPassword);
  await page.getByRole('button', {name: 'Create account'}).click();
  await page.getByRole('alert').filter({hasText: 'account already exists'}).waitFor();
  assert.equal(pathOf(page), '/register/');

  await logIn(page, email);
  await page.waitForURL((url) => url.pathname === '/');
  await page.getByRole('heading', {name: 'Dashboards', level: 1}).waitFor();
  await page.getByRole('status').filter({hasText: 'No dashboards yet'}).waitFor();
  await page.getByRole('searchbox', {name: 'Search dashboards'}).waitFor();
  await page.getByRole('button', {name: 'Log out'}).waitFor();
});

test('a wrong password or an unknown address shows one message and stays on /login/', async (t) => {
  const {context, page} = await openPage(t);
  const email = newEmail('wrong');
  await registerByApi(context, email);

  const cases = [
    {email, password: 'not the password'},
    {email: newEmail('nobody'), password: kPassword},
  ];
  for (const c of cases) {
    await logIn(page, c.email, c.password);
    const alert = page.getByRole('alert');
    await alert.filter({hasText: 'Wrong e-mail or password'}).waitFor();
    assert.equal(pathOf(page), '/login/', `after ${c.email}`);
    assert.equal((await context.cookies()).some((k) => k.name === 'plexora-session'), false,
                 'a failed login sets no session cookie');
  }

  // The form works from the keyboard alone: focus starts in the address
  // field, Tab moves to the password and Enter sends it.
  await page.goto('/login/');
  await page.keyboard.type(email);
  await page.keyboard.press('Tab');
  await page.keyboard.type(kPassword);
  await page.keyboard.press('Enter');
  await page.waitForURL((url) => url.pathname === '/');
});

test('a dashboard is made, found, reopened by its address and saved again in place',
     async (t) => {
  const {context, page} = await signedInPage(t, 'editor');
  await saveByApi(context, {id: 'other-dashboard-of-this-account', title: 'Ops Overview',
                            widgets: []});

  await page.getByRole('button', {name: 'New dashboard'}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/');
  await page.getByLabel('Title').fill('Quarterly Sales');
  await page.getByRole('button', {name: '+ Add note'}).click();
  const note = page.getByRole('listitem').filter({has: page.getByText('Note', {exact: true})});
  await note.getByLabel('Heading').fill('Plan');
  await note.getByLabel('Text').fill('Grow the north region');
  await page.getByRole('button', {name: '+ Add number'}).click();
  const number = page.getByRole('listitem').filter({has: page.getByText('Number', {exact: true})});
  await number.getByLabel('Heading').fill('Revenue');
  await number.getByLabel('Value').fill('1234.5');
  await number.getByLabel('Unit').fill('EUR');
  await page.getByRole('button', {name: 'Save'}).click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  assert.equal(pathOf(page), '/dashboard/quarterly-sales');

  const first = await (await context.request.get('/api/dashboards/quarterly-sales')).json();
  assert.equal(typeof first.id, 'string');
  assert.match(first.id, /^[0-9a-f-]{36}$/, 'a new dashboard carries a client-made key');
  assert.deepEqual(first.widgets.map((w) => [w.type, w.title]),
                   [['note', 'Plan'], ['number', 'Revenue']]);
  assert.equal(first.widgets[1].value, 1234.5);

  // Back on the list, the search narrows the hits as the user types.
  await page.getByRole('link', {name: '← All dashboards'}).click();
  await page.waitForURL((url) => url.pathname === '/');
  const list = page.getByRole('list', {name: 'Dashboards'});
  await page.getByRole('status').filter({hasText: '2 dashboards'}).waitFor();
  await page.getByRole('searchbox', {name: 'Search dashboards'}).pressSequentially('Quarter');
  await page.getByRole('status').filter({hasText: '1 dashboard'}).waitFor();
  assert.deepEqual(await list.getByRole('link').allInnerTexts(),
                   ['Quarterly Sales\n/dashboard/quarterly-sales']);
  assert.equal(new URL(page.url()).searchParams.get('q'), 'Quarter', 'the search is in the address');

  // Opened from the list, the editor shows what was saved.
  await list.getByRole('link', {name: /Quarterly Sales/}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/quarterly-sales');
  await page.getByRole('heading', {name: 'Quarterly Sales', level: 1}).waitFor();
  assert.equal(await page.getByLabel('Title').inputValue(), 'Quarterly Sales');
  assert.equal(await note.getByLabel('Text').inputValue(), 'Grow the north region');
  assert.equal(await number.getByLabel('Value').inputValue(), '1234.5');

  // A second save, with a new title and by the keyboard shortcut, replaces
  // the same document under the new address.
  await page.getByLabel('Title').fill('Quarterly Sales 2025');
  await note.getByLabel('Text').fill('Grow the south region too');
  await page.getByRole('status').filter({hasText: 'Unsaved changes'}).waitFor();
  // The skip link jumps within the page; it must not rebuild it and lose the edits.
  await page.getByRole('link', {name: 'Skip to content'}).focus();
  await page.keyboard.press('Enter');
  // The fragment lands a moment after the key press; wait for it, not race it.
  await page.waitForURL((url) => url.hash === '#main');
  assert.equal(await page.getByLabel('Title').inputValue(), 'Quarterly Sales 2025');
  await page.getByLabel('Title').focus();
  await page.keyboard.press('Control+s');
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  assert.equal(pathOf(page), '/dashboard/quarterly-sales-2025');

  const hits = await searchByApi(context, 'Quarterly');
  assert.deepEqual(hits, [{id: 'quarterly-sales-2025', title: 'Quarterly Sales 2025', slug: ''}]);
  const second = await (await context.request.get('/api/dashboards/quarterly-sales-2025')).json();
  assert.equal(second.id, first.id, 'the second save replaced the first document');
  assert.equal(second.widgets[0].text, 'Grow the south region too');

  // A fresh load of the address shows the edit; the old address is gone.
  await page.reload();
  await page.getByRole('heading', {name: 'Quarterly Sales 2025', level: 1}).waitFor();
  assert.equal(await note.getByLabel('Text').inputValue(), 'Grow the south region too');
  await page.goto('/dashboard/quarterly-sales');
  await page.getByRole('heading', {name: 'Dashboard not found'}).waitFor();
});

test('the editor refuses what cannot be saved and keeps the edits', async (t) => {
  const {context, page} = await signedInPage(t, 'refuse');
  await page.goto('/dashboard/');
  const save = page.getByRole('button', {name: 'Save'});
  const cases = [
    {title: '', problem: 'Give the dashboard a title.'},
    {title: '!!! ???', problem: 'The title needs at least one letter'},
  ];
  for (const c of cases) {
    await page.getByLabel('Title').fill(c.title);
    await save.click();
    await page.getByRole('status').filter({hasText: c.problem}).waitFor();
    assert.equal(await page.getByLabel('Title').evaluate((el) => el === document.activeElement),
                 true, `focus goes to the title for "${c.title}"`);
  }
  // An address already in use would hide one of the two dashboards.
  await saveByApi(context, {id: 'taken', title: 'Ops Overview', widgets: []});
  await page.getByLabel('Title').fill('ops overview!');
  await save.click();
  await page.getByRole('status')
      .filter({hasText: 'Another dashboard already has the address /dashboard/ops-overview'})
      .waitFor();
  assert.equal((await searchByApi(context, '')).length, 1, 'the second one was not stored');

  await page.getByLabel('Title').fill('Numbers');
  await page.getByRole('button', {name: '+ Add number'}).click();
  await page.getByLabel('Value').fill('twelve');
  await page.getByText('Enter a number, such as 42 or 3.5.').waitFor();
  assert.equal(await page.getByLabel('Value').getAttribute('aria-invalid'), 'true');
  await save.click();
  await page.getByRole('status').filter({hasText: 'needs a number before saving'}).waitFor();
  assert.equal((await searchByApi(context, '')).length, 1, 'nothing more was stored');

  await page.getByLabel('Value').fill('12');
  await save.click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  assert.equal((await searchByApi(context, '')).length, 2);
});

test('widgets are reordered and removed from the keyboard, keeping what was typed',
     async (t) => {
  const {context, page} = await signedInPage(t, 'reorder');
  await page.goto('/dashboard/');
  await page.getByLabel('Title').fill('Reorder');
  for (const heading of ['Alpha', 'Beta']) {
    await page.getByRole('button', {name: '+ Add note'}).click();
    await page.keyboard.type(heading);  // a new widget takes the focus in its heading
  }
  await page.getByRole('button', {name: '+ Add number'}).click();
  await page.keyboard.type('Gamma');
  await page.getByLabel('Value').fill('not yet');
  const order = () => page.getByRole('list', {name: 'Widgets'}).locator('h3').allInnerTexts();
  assert.deepEqual(await order(), ['Alpha', 'Beta', 'Gamma']);

  await page.getByRole('button', {name: 'Move “Gamma” up'}).focus();
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(), ['Alpha', 'Gamma', 'Beta']);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
               'Move “Gamma” up', 'the focus stays on the moved widget');
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(), ['Gamma', 'Alpha', 'Beta']);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
               'Move “Gamma” down', 'at the top, the focus moves to the button still usable');
  assert.equal(await page.getByLabel('Value').inputValue(), 'not yet', 'a move keeps the text');
  await page.getByLabel('Value').fill('7');

  await page.getByRole('button', {name: 'Remove “Alpha”'}).focus();
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(), ['Gamma', 'Beta']);
  await page.getByRole('status').filter({hasText: 'Removed “Alpha”.'}).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.value), 'Beta',
               'the focus goes to the widget that took its place');

  await page.keyboard.press('Control+s');
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  const stored = await (await context.request.get('/api/dashboards/reorder')).json();
  assert.deepEqual(stored.widgets.map((w) => [w.type, w.title, w.value ?? w.text]),
                   [['number', 'Gamma', 7], ['note', 'Beta', '']]);
});

test('logging out ends the session, and guarded pages send the visitor to /login/',
     async (t) => {
  const {context, page} = await signedInPage(t, 'logout');
  await page.getByRole('button', {name: 'Log out'}).click();
  await page.waitForURL((url) => url.pathname === '/login/');
  for (const guarded of ['/', '/dashboard/anything']) {
    await page.goto(guarded);
    assert.equal(pathOf(page), '/login/', `${guarded} is guarded`);
  }

});

test('a session ended elsewhere sends the open page to /login/ at its next call', async (t) => {
  const {context, page} = await signedInPage(t, 'elsewhere');
  const reply = await context.request.post('/logout');
  assert.equal(reply.status(), 200);
  await page.getByRole('searchbox', {name: 'Search dashboards'}).fill('anything');
  await page.waitForURL((url) => url.pathname === '/login/');
});

test('user text is shown as text and never run', async (t) => {
  const {context, page} = await signedInPage(t, 'escape');
  const evil = '<img src=x onerror="window.__injected=1">Evil <script>window.__injected=2</script>';
  await page.getByRole('button', {name: 'New dashboard'}).click();
  await page.getByLabel('Title').fill(evil);
  await page.getByRole('button', {name: '+ Add note'}).click();
  await page.getByLabel('Heading').fill('<b>bold?</b>');
  await page.getByLabel('Text').fill('<script>window.__injected=3</script>');
  await page.getByRole('button', {name: 'Save'}).click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();

  // A stored object can hold anything another client sent, such as a widget
  // type made of markup.
  await saveByApi(context, {id: 'hostile', title: 'Hostile <svg onload="window.__injected=4">',
                            widgets: [{id: 'w', type: '<img src=x onerror="window.__injected=5">'}]});

  const checkClean = async (where) => {
    const state = await page.evaluate(() => ({
      injected: window.__injected,
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      images: [...document.images].map((i) => i.getAttribute('src')),
      svgs: document.querySelectorAll('svg').length,
      bold: document.querySelectorAll('main b').length,
    }));
    assert.deepEqual(state, {injected: undefined, scripts: ['/app/main.js'],
                             images: state.images.filter((src) => src === '/img/logo.svg'),
                             svgs: 0, bold: 0}, where);
  };

  await page.reload();
  await page.getByLabel('Title').waitFor();
  assert.equal(await page.getByLabel('Title').inputValue(), evil);
  assert.equal(await page.getByRole('heading', {level: 1}).innerText(), evil);
  assert.equal(await page.getByRole('heading', {level: 3}).innerText(), '<b>bold?</b>');
  await checkClean('editor');

  await page.goto('/');
  const links = page.getByRole('list', {name: 'Dashboards'}).getByRole('link');
  await page.getByRole('status').filter({hasText: '2 dashboards'}).waitFor();
  const titles = await links.locator('.dash-title').allInnerTexts();
  assert.deepEqual(titles.sort(), [evil, 'Hostile <svg onload="window.__injected=4">'].sort());
  await checkClean('list');

  await links.filter({hasText: 'Hostile'}).click();
  await page.getByText('<img src=x onerror="window.__injected=5">', {exact: true}).waitFor();
  await checkClean('editor with an unknown widget');
});

test('the list and the editor lay out cleanly, wide and narrow', async (t) => {
  const shots = await mkdtemp(path.join(os.tmpdir(), 'plexora-screens-'));
  if (!process.env.PLEXORA_KEEP_SCREENSHOTS) t.after(() => rm(shots, {recursive: true}));
  t.diagnostic(`screenshots in ${shots}`);

  const {context, page} = await signedInPage(t, 'layout');
  // Keys in the reverse order of the titles, so that a list in the server's
  // order would not pass for one sorted by title.
  for (const [key, title, widgets] of [
    ['layout-1', 'Weekly Sales', [
      {id: 'a', type: 'number', title: 'Revenue', value: 48210.75, unit: 'EUR'},
      {id: 'b', type: 'number', title: 'New customers', value: 312, unit: ''},
      {id: 'c', type: 'note', title: 'Notes', text: 'Campaign ends Friday.\nReview on Monday.'},
    ]],
    ['layout-3', 'Infrastructure Health', []],
    ['layout-2', 'Marketing Funnel', []],
  ]) {
    await saveByApi(context, {id: key, title, widgets});
  }

  const noSidewaysScroll = async (where, width) => {
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scrollWidth <= width, `${where}: content ${scrollWidth}px wide fits ${width}px`);
  };
  const boxes = (locator) => locator.evaluateAll(
      (els) => els.map((el) => el.getBoundingClientRect().toJSON()));
  const overlap = (a, b) =>
      a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
  const assertApart = (rects, where) => {
    for (let i = 0; i < rects.length; i++) {
      for (let j = i + 1; j < rects.length; j++) {
        assert.ok(!overlap(rects[i], rects[j]), `${where}: items ${i} and ${j} do not overlap`);
      }
    }
  };

  for (const viewport of [{width: 1280, height: 800}, {width: 375, height: 740}]) {
    await page.setViewportSize(viewport);
    const tag = `${viewport.width}px`;

    await page.goto('/');
    await page.getByRole('status').filter({hasText: '3 dashboards'}).waitFor();
    const list = page.getByRole('list', {name: 'Dashboards'});
    assert.deepEqual(await list.locator('.dash-title').allInnerTexts(),
                     ['Infrastructure Health', 'Marketing Funnel', 'Weekly Sales'], 'sorted by title');
    const items = await boxes(list.getByRole('listitem'));
    assert.equal(items.length, 3);
    assertApart(items, `list at ${tag}`);
    if (viewport.width > 1000) {
      assert.equal(new Set(items.map((r) => Math.round(r.top))).size, 1, 'wide: one row of cards');
    } else {
      assert.equal(new Set(items.map((r) => Math.round(r.left))).size, 1, 'narrow: one column');
    }
    await noSidewaysScroll(`list at ${tag}`, viewport.width);
    const listShot = path.join(shots, `list-${tag}.png`);
    await page.screenshot({path: listShot, fullPage: true});

    await page.goto('/dashboard/weekly-sales');
    await page.getByRole('heading', {name: 'Weekly Sales', level: 1}).waitFor();
    const cards = await boxes(page.getByRole('list', {name: 'Widgets'}).getByRole('listitem'));
    assert.equal(cards.length, 3);
    assertApart(cards, `editor at ${tag}`);
    await noSidewaysScroll(`editor at ${tag}`, viewport.width);
    const save = await page.getByRole('button', {name: 'Save'}).boundingBox();
    assert.ok(save && save.y + save.height <= viewport.height, 'the Save button stays in view');
    const expected = await page.evaluate(
        () => `${(48210.75).toLocaleString(undefined, {maximumFractionDigits: 10})} EUR`);
    assert.equal(await page.locator('.big-number').first().innerText(), expected);
    const editorShot = path.join(shots, `editor-${tag}.png`);
    await page.screenshot({path: editorShot, fullPage: true});

    for (const shot of [listShot, editorShot]) {
      assert.ok((await stat(shot)).size > 5000, `${shot} holds a real picture`);
    }
  }

  await page.context().clearCookies();
  await page.goto('/login/');
  await page.getByRole('button', {name: 'Log in'}).waitFor();
  await noSidewaysScroll('login at 375px', 375);
  await page.screenshot({path: path.join(shots, 'login-375px.png')});
});
