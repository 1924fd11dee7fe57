// The browser application against the live stack (document server and web
// server), driven through Debian's Chromium: registration and login, the
// dashboard list and its search, the editor and its saves, logout and the
// server's guard, the escaping of user text, and the layout on a wide and a
// narrow screen. Every test works in a fresh browser context (its own
// cookies) with an account of its own.

import assert from 'node:assert/strict';
import {mkdir, stat} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import {
  kPassword,
  loadByApi,
  logIn,
  newEmail,
  openPage,
  pathOf,
  registerByApi,
  saveByApi,
  searchByApi,
  signedInPage,
  useStack,
} from './session.mjs';

useStack();

test('registering signs in and lands on the dashboard list; the address is then taken', async (t) => {
  const {context, page} = await openPage(t);
  const email = newEmail('register');

  await page.goto('/register/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password', {exact: true}).fill(kPassword);
  await page.getByLabel('Repeat password').fill(`${kPassword}x`);
  await page.getByRole('button', {name: 'Create account'}).click();
  await page.getByRole('alert').filter({hasText: 'The two passwords differ'}).waitFor();

  await page.getByLabel('Repeat password').fill(kPassword);
  await page.getByRole('button', {name: 'Create account'}).click();
  // Signed in at once: no second round of the same two fields.
  await page.waitForURL((url) => url.pathname === '/');
  await page.getByRole('heading', {name: 'Dashboards', level: 1}).waitFor();
  await page.getByRole('status').filter({hasText: 'No dashboards yet'}).waitFor();
  assert.ok((await context.cookies()).some((k) => k.name === 'plexora-session'), 'a session cookie');
  await page.getByRole('button', {name: 'Log out'}).click();
  await page.waitForURL((url) => url.pathname === '/login/');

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
    await page.goto('/login/');  // afresh, so that the last case's alert is gone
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

// Adds a panel through "Add panel" and fills its settings dialog.
async function addPanel(page, kind, settings) {
  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('dialog', {name: 'Add a panel'}).getByRole('button', {name: kind, exact: true}).click();
  const dialog = page.getByRole('dialog', {name: `${kind} settings`});
  for (const [label, value] of Object.entries(settings)) await dialog.getByLabel(label, {exact: true}).fill(value);
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
}

const panelByName = (page, name) => page.getByRole('listitem', {name, exact: true});

// "Done", and "Save" where it asks.
async function saveAndView(page) {
  await page.getByRole('button', {name: 'Done'}).click();
  await page.getByRole('alertdialog', {name: 'Save your changes?'}).getByRole('button', {name: 'Save'}).click();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
}

test('a dashboard is made, found, reopened by its address and saved again in place',
     async (t) => {
  const {context, page} = await signedInPage(t, 'editor');
  await saveByApi(context, {id: 'other-dashboard-of-this-account', title: 'Ops Overview',
                            widgets: []});

  await page.getByRole('button', {name: 'New dashboard'}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/');
  await page.getByLabel('Title').fill('Quarterly Sales');
  await page.getByText('The address follows the title: /dashboard/quarterly-sales').waitFor();
  await addPanel(page, 'Text', {'Panel title': 'Plan', 'Markdown': 'Grow the north region'});
  await addPanel(page, 'Stat', {'Panel title': 'Revenue', 'Data (CSV or TSV)': 'day,revenue\n2026-01-01,1234.5\n',
                                'Unit': 'EUR'});
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  assert.equal(pathOf(page), '/dashboard/quarterly-sales');

  const first = await (await context.request.get('/api/dashboards/quarterly-sales')).json();
  assert.equal(typeof first.id, 'string');
  assert.match(first.id, /^[0-9a-f-]{36}$/, 'a new dashboard carries a client-made key');
  assert.deepEqual(first.widgets.map((w) => [w.type, w.title]), [['text', 'Plan'], ['stat', 'Revenue']]);
  assert.equal(first.widgets[1].data.text, 'day,revenue\n2026-01-01,1234.5\n');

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

  // Opened from the list, the view shows what was saved.
  await list.getByRole('link', {name: /Quarterly Sales/}).click();
  await page.waitForURL((url) => url.pathname === '/dashboard/quarterly-sales');
  await page.getByRole('heading', {name: 'Quarterly Sales', level: 1}).waitFor();
  await panelByName(page, 'Plan').getByText('Grow the north region').waitFor();
  const expected = await page.evaluate(
      () => `${(1234.5).toLocaleString(undefined, {maximumFractionDigits: 4})} EUR`);
  assert.equal(await panelByName(page, 'Revenue').locator('.stat-value').innerText(), expected);

  // A second save, with a new title and by the keyboard shortcut, replaces
  // the same document under the new address, which the page then shows.
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByLabel('Title').fill('Quarterly Sales 2025');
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
  assert.equal(second.version, first.version + 1, 'each save raises the version');

  // A fresh load of the address shows the edit; the old address leads to
  // the new one, and an address no dashboard ever had offers a search for
  // its words.
  await page.reload();
  await page.getByRole('heading', {name: 'Quarterly Sales 2025', level: 1}).waitFor();
  await page.goto('/dashboard/quarterly-sales?from=now-6h&to=now');
  await page.getByRole('heading', {name: 'Quarterly Sales 2025', level: 1}).waitFor();
  await page.waitForURL((url) => url.pathname === '/dashboard/quarterly-sales-2025');
  assert.equal(new URL(page.url()).search, '?from=now-6h&to=now', 'the range stays');
  await page.goto('/dashboard/sales-board');
  await page.getByRole('heading', {name: 'Dashboard not found'}).waitFor();
  await page.getByRole('link', {name: '“sales”'}).click();
  await page.getByRole('status').filter({hasText: '1 dashboard'}).waitFor();
});

test('titles without a Latin letter get addresses of their own, and a rename keeps the old one',
     async (t) => {
  const {context, page} = await signedInPage(t, 'unicode');
  const russian = 'Отчёт по продажам';
  const address = (slug) => `/dashboard/${encodeURIComponent(slug)}`;
  await page.goto('/dashboard/');
  await page.getByLabel('Title').fill(russian);
  await page.getByText('The address follows the title: /dashboard/отчёт-по-продажам').waitFor();
  await addPanel(page, 'Text', {'Panel title': 'План', 'Markdown': 'Рост'});
  await saveAndView(page);
  assert.equal(pathOf(page), address('отчёт-по-продажам'));
  // A second such title no longer shares the first one's address.
  assert.equal(await saveByApi(context, {id: 'tokyo', title: '東京の売上', widgets: []}), '東京の売上');
  assert.deepEqual((await searchByApi(context, '')).map((h) => h.id).sort(), ['отчёт-по-продажам', '東京の売上']);

  await page.reload();
  await page.getByRole('heading', {name: russian, level: 1}).waitFor();
  await panelByName(page, 'План').getByText('Рост').waitFor();

  // Renamed: the new address, and the old one leads there.
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByLabel('Title').fill('Отчёт за квартал');
  await saveAndView(page);
  assert.equal(pathOf(page), address('отчёт-за-квартал'));
  await page.goto(address('отчёт-по-продажам'));
  await page.getByRole('heading', {name: 'Отчёт за квартал', level: 1}).waitFor();
  await page.waitForURL((url) => url.pathname === address('отчёт-за-квартал'));
  // The list links to the address as it is now.
  await page.goto('/');
  await page.getByRole('link', {name: /Отчёт за квартал/}).click();
  await page.waitForURL((url) => url.pathname === address('отчёт-за-квартал'));
  await page.getByRole('heading', {name: 'Отчёт за квартал', level: 1}).waitFor();
});

test('the editor refuses what cannot be saved and keeps the edits', async (t) => {
  const {context, page} = await signedInPage(t, 'refuse');
  await page.goto('/dashboard/');
  const save = page.getByRole('button', {name: 'Save', exact: true});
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

  // A setting that cannot be read keeps the dialog open and says why.
  await page.getByLabel('Title').fill('Numbers');
  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('button', {name: 'Stat', exact: true}).click();
  const dialog = page.getByRole('dialog', {name: 'Stat settings'});
  await dialog.getByLabel('Thresholds').fill('high red');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.getByRole('alert').filter({hasText: '“high red” is not a threshold'}).waitFor();
  await dialog.getByLabel('Thresholds').fill('12 red');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  await dialog.waitFor({state: 'detached'});
  await save.click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  assert.equal((await searchByApi(context, '')).length, 2);
  assert.deepEqual((await loadByApi(context, 'numbers')).widgets[0].thresholds, [{value: 12, color: 'red'}]);
});

test('a removed panel comes back with Undo, from the keyboard', async (t) => {
  const {context, page} = await signedInPage(t, 'reorder');
  await saveByApi(context, {id: 'ro', title: 'Reorder', widgets: [
    {id: 'a', type: 'text', title: 'Alpha', markdown: 'a', layout: {x: 0, y: 0, w: 4, h: 2}},
    {id: 'b', type: 'text', title: 'Beta', markdown: 'b', layout: {x: 4, y: 0, w: 4, h: 2}}]});
  await page.goto('/dashboard/reorder');
  await page.getByRole('button', {name: 'Edit'}).click();
  const order = () => page.locator('.grid > .panel-frame h2').allInnerTexts();
  assert.deepEqual(await order(), ['Alpha', 'Beta']);
  await page.getByRole('button', {name: 'Remove “Alpha”'}).focus();
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(), ['Beta']);
  await page.getByRole('status').filter({hasText: 'Removed “Alpha”.'}).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Undo',
               'the focus goes to Undo');
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(), ['Alpha', 'Beta']);
  await page.keyboard.press('Control+s');
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();
  const stored = await (await context.request.get('/api/dashboards/reorder')).json();
  assert.deepEqual(stored.widgets.map((w) => w.title), ['Alpha', 'Beta']);
});

test('leaving a dashboard with unsaved changes asks first', async (t) => {
  const {context, page} = await signedInPage(t, 'leave');
  await saveByApi(context, {id: 'lv', title: 'Leave Me', widgets: []});
  await page.goto('/dashboard/leave-me');
  await page.getByRole('button', {name: 'Edit'}).click();
  await page.getByLabel('Title').fill('Leave Me Changed');
  // This test expects the question; the shared handler would call it a fault.
  page.removeAllListeners('dialog');
  const asked = [];
  let answer = false;
  page.on('dialog', (dialog) => {
    asked.push(dialog.message());
    return answer ? dialog.accept() : dialog.dismiss();
  });
  await page.getByRole('link', {name: '← All dashboards'}).click();
  assert.deepEqual(asked, ['This dashboard has unsaved changes. Leave without saving?']);
  assert.equal(pathOf(page), '/dashboard/leave-me', 'a "no" keeps the page and the edit');
  assert.equal(await page.getByLabel('Title').inputValue(), 'Leave Me Changed');
  answer = true;
  await page.getByRole('link', {name: '← All dashboards'}).click();
  await page.waitForURL((url) => url.pathname === '/');
  assert.equal(asked.length, 2);
  assert.equal((await loadByApi(context, 'leave-me')).title, 'Leave Me', 'nothing was saved');
});

test('logging out ends the session, and guarded pages send the visitor to /login/',
     async (t) => {
  const {page} = await signedInPage(t, 'logout');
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
  await addPanel(page, 'Text', {'Panel title': '<b>bold?</b>', 'Markdown': '<script>window.__injected=3</script>'});
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await page.getByRole('status').filter({hasText: 'Saved'}).waitFor();

  // A stored object can hold anything another client sent, such as a widget
  // type made of markup.
  await saveByApi(context, {id: 'hostile', title: 'Hostile <svg onload="window.__injected=4">',
                            widgets: [{id: 'w', type: '<img src=x onerror="window.__injected=5">'}]});

  const checkClean = async (where) => {
    const state = await page.evaluate(() => ({
      injected: window.__injected,
      // Without the version part of the address (/app/~<hash>/main.js).
      scripts: [...document.scripts].map((s) => s.getAttribute('src')?.replace(/\/~[0-9a-f]+(?=\/)/, '')),
      images: [...document.images].map((i) => i.getAttribute('src')),
      svgs: document.querySelectorAll('svg').length,
      bold: document.querySelectorAll('main b').length,
    }));
    // A dashboard page adds the two vendored chart and sanitiser scripts.
    // Each comes from its versioned address (its tree's version in place of
    // the "~..." segment).
    const unversioned = (src) => src?.replace(/^\/(app|public)\/~[0-9a-f]{12}\//, '/$1/');
    const vendored = ['/public/vendor/uplot/uPlot.iife.min.js', '/public/vendor/dompurify/purify.min.js'];
    state.scripts = state.scripts.map(unversioned).filter((src) => !vendored.includes(src));
    assert.deepEqual(state, {injected: undefined, scripts: ['/app/main.js'],
                             images: state.images.filter((src) => src === '/img/logo.svg'),
                             svgs: 0, bold: 0}, where);
  };

  await page.reload();
  await page.getByRole('button', {name: 'Edit'}).waitFor();
  assert.equal(await page.getByRole('heading', {level: 1}).innerText(), evil);
  assert.equal(await page.locator('.panel-title').innerText(), '<b>bold?</b>');
  await checkClean('view');
  await page.getByRole('button', {name: 'Edit'}).click();
  assert.equal(await page.getByLabel('Title').inputValue(), evil);
  await checkClean('editor');

  await page.goto('/');
  const links = page.getByRole('list', {name: 'Dashboards'}).getByRole('link');
  await page.getByRole('status').filter({hasText: '2 dashboards'}).waitFor();
  const titles = await links.locator('.dash-title').allInnerTexts();
  assert.deepEqual(titles.sort(), [evil, 'Hostile <svg onload="window.__injected=4">'].sort());
  await checkClean('list');

  await links.filter({hasText: 'Hostile'}).click();
  await page.getByText('<img src=x onerror="window.__injected=5">', {exact: true}).waitFor();
  await checkClean('a dashboard with an unknown panel');
});

test('the list and the editor lay out cleanly, wide and narrow', async (t) => {
  const shots = process.env.PLEXORA_ARTIFACTS_DIR ??
      path.resolve(process.env.PLEXORA_SOURCE_DIR ?? '.', 'build/test-artifacts');
  await mkdir(shots, {recursive: true});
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
    const cards = await boxes(page.locator('.grid > .panel-frame'));
    assert.equal(cards.length, 3);
    assertApart(cards, `dashboard at ${tag}`);
    await noSidewaysScroll(`dashboard at ${tag}`, viewport.width);
    const edit = await page.getByRole('button', {name: 'Edit'}).boundingBox();
    assert.ok(edit && edit.y + edit.height <= viewport.height, 'the Edit button is in view');
    const expected = await page.evaluate(
        () => `${(48210.75).toLocaleString(undefined, {maximumFractionDigits: 4})} EUR`);
    assert.equal(await page.locator('.stat-value').first().innerText(), expected);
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
