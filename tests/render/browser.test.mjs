// The phantomjs stand-in and its warm browser, run as the renderer runs
// them: one short child per render, the browser living on between them.
// This test process plays the server: the browser belongs to it, so every
// case starts from a browser of its own (a fresh working directory each).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';

const repo = process.env.PLEXORA_SOURCE_DIR ||
             path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const phantom = path.join(repo, '_vendor/phantomjs');
const client = path.join(path.resolve(repo, process.env.BUILD || 'build'), 'plexora-render');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The colour at the centre of an 8-bit RGB or RGBA PNG.
function centre(png) {
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  let off = 8;
  let width = 0;
  let height = 0;
  let colorType = 0;
  const idat = [];
  while (off < png.length) {
    const len = png.readUInt32BE(off);
    const type = png.toString('latin1', off + 4, off + 8);
    const body = png.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      colorType = body[9];
    }
    if (type === 'IDAT') idat.push(body);
    off += 12 + len;
  }
  const bpp = colorType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  let prev = Buffer.alloc(stride);
  let row;
  for (let y = 0; y <= height / 2; y++) {
    const filter = raw[y * (stride + 1)];
    row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? row[x - bpp] : 0;
      const b = prev[x];
      const c = x >= bpp ? prev[x - bpp] : 0;
      const p = a + b - c;
      const pr = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pr[0] <= pr[1] && pr[0] <= pr[2] ? a : pr[1] <= pr[2] ? b : c;
      row[x] = (row[x] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
    prev = row;
  }
  const x = Math.floor(width / 2) * bpp;
  return [row[x], row[x + 1], row[x + 2]];
}

function pngSize(png) {
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

function page(colour, extra = '') {
  return `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:${colour}}` +
         `</style></head><body>${extra}</body></html>`;
}

// A page server on `host`, recording every request's path.
async function pageServer(host, routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const route = routes[req.url.split('?')[0]];
    if (!route) {
      res.writeHead(404).end();
      return;
    }
    route(req, res);
  });
  await new Promise((r) => server.listen(0, host, r));
  return {seen, port: server.address().port, close: () => server.close()};
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'plexora-render-browser-'));
after(() => {
  // The browsers of this process end when it does; their files go with
  // the directory.
  fs.rmSync(work, {recursive: true, force: true});
});

// A working directory of its own: a browser of its own.
function freshDir() {
  return fs.mkdtempSync(path.join(work, 'case-'));
}

// A render through the stand-in, as the renderer runs it; or, with
// `program`, through another program given the same arguments.
function render(cwd, url, env = {}, size = 100, {program = [path.join(phantom, 'phantomjs')], png} = {}) {
  png ??= path.join(cwd, `out-${Math.random().toString(36).slice(2)}.png`);
  const [width, height] = Array.isArray(size) ? size : [size, size];
  const [file, ...before] = program;
  return new Promise((resolve) => {
    const child = spawn(file,
                        [...before, path.join(phantom, 'render.js'), `url=${url}`, `width=${width}`,
                         `height=${height}`, `png=${png}`],
                        {cwd, env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
    let output = '';
    child.stdout.on('data', (b) => (output += b));
    child.stderr.on('data', (b) => (output += b));
    child.on('exit', (code) => {
      let image = null;
      try {
        image = fs.readFileSync(png);
      } catch {
        // none written
      }
      resolve({code, output, image});
    });
  });
}

function browserPid(cwd) {
  try {
    return Number(fs.readFileSync(path.join(cwd, 'data/render', `browser-${process.pid}.sock.pid`), 'utf8'));
  } catch {
    return 0;
  }
}

// Running, or stopped: anything but gone or a zombie.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// The processes whose parent is `pid`, with their uid and command line.
function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = fs.readFileSync(`/proc/${name}/status`, 'utf8');
      if (Number(/^PPid:\s+(\d+)/m.exec(status)[1]) !== pid) continue;
      out.push({
        pid: Number(name),
        uid: Number(/^Uid:\s+(\d+)/m.exec(status)[1]),
        cmdline: fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0'),
      });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

describe('the warm browser', () => {
  test('renders of one server share one browser, each in a fresh context', async () => {
    const hits = {cached: 0};
    const server = await pageServer('127.0.0.1', {
      // Sets a cookie and a stored item, and asks to be cached for an hour.
      '/set': (req, res) => {
        res.writeHead(200, {'Content-Type': 'text/html', 'Set-Cookie': 'seen=1; Max-Age=3600'});
        res.end(page('white', '<script>localStorage.setItem("seen", "1")</script>'));
      },
      // Red when the cookie or the stored item of an earlier render is there.
      '/check': (req, res) => {
        res.writeHead(200, {'Content-Type': 'text/html'});
        const colour = req.headers.cookie ? 'rgb(255, 0, 0)' : 'rgb(0, 128, 0)';
        res.end(page(colour, '<script>if (localStorage.getItem("seen")) ' +
                             'document.body.parentNode.style.background = "rgb(255, 0, 0)"</script>'));
      },
      '/cached': (req, res) => {
        hits.cached++;
        res.writeHead(200, {'Content-Type': 'text/html', 'Cache-Control': 'public, max-age=3600'});
        res.end(page('rgb(0, 0, 255)'));
      },
    });
    try {
      const cwd = freshDir();
      const base = `http://127.0.0.1:${server.port}`;
      const first = await render(cwd, `${base}/set`);
      assert.equal(first.code, 0, first.output);
      const pid = browserPid(cwd);
      assert.ok(pid > 0 && alive(pid), 'a browser stays after the render');

      const second = await render(cwd, `${base}/check`);
      assert.equal(second.code, 0, second.output);
      assert.deepEqual(centre(second.image), [0, 128, 0], 'a cookie or stored item passed between renders');
      for (let i = 0; i < 2; i++) {
        const cached = await render(cwd, `${base}/cached`);
        assert.equal(cached.code, 0, cached.output);
        assert.deepEqual(centre(cached.image), [0, 0, 255]);
      }
      assert.equal(hits.cached, 2, 'the second render was served from the first one\'s cache');
      assert.equal(browserPid(cwd), pid, 'every render went to the one browser');
    } finally {
      server.close();
    }
  });

  test('a dead or hung browser is replaced by the next render', async () => {
    const server = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 128, 0)')),
    });
    try {
      const cwd = freshDir();
      const url = `http://127.0.0.1:${server.port}/`;
      assert.equal((await render(cwd, url)).code, 0);
      const first = browserPid(cwd);
      process.kill(-first, 'SIGKILL');
      const afterKill = await render(cwd, url);
      assert.equal(afterKill.code, 0, afterKill.output);
      const second = browserPid(cwd);
      assert.ok(second !== first && alive(second));

      // Stopped: it takes connections and never answers.
      process.kill(second, 'SIGSTOP');
      // The stand-in gives up on its own before the server's kill, so a
      // render that succeeds was served by a new browser in time.
      const afterStop = await render(cwd, url);
      assert.equal(afterStop.code, 0, afterStop.output);
      const third = browserPid(cwd);
      assert.ok(third !== second && alive(third));
      await sleep(100);
      assert.ok(!alive(second), 'the hung browser was ended');
    } finally {
      server.close();
    }
  });

  test('a page past the memory limit fails its render and its browser is replaced', async () => {
    // Typed arrays until they are refused, then plain arrays, which end the
    // renderer once the JavaScript heap can grow no more.
    const bomb = '<script>const keep = []; try { for (;;) keep.push(new Float64Array(1 << 22).fill(1)); } ' +
                 'catch (e) {} for (;;) keep.push(new Array(1 << 20).fill({}));</script>';
    const server = await pageServer('127.0.0.1', {
      '/bomb': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('red', bomb)),
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 128, 0)')),
    });
    const env = {PLEXORA_RENDER_MEMORY: '512M'};
    const chromiums = (cwd) => children(browserPid(cwd)).filter((c) => /chrom/.test(c.cmdline[0]));
    try {
      const cwd = freshDir();
      const base = `http://127.0.0.1:${server.port}`;
      assert.equal((await render(cwd, `${base}/`, env)).code, 0);
      const [before] = chromiums(cwd);
      assert.ok(before, 'no Chromium under the browser');
      // The limit holds for the browser and every process it starts.
      const limits = fs.readFileSync(`/proc/${before.pid}/limits`, 'utf8');
      assert.match(limits, new RegExp(`^Max data size\\s+${512 << 20}\\s+${512 << 20}\\s+bytes`, 'm'));

      const started = Date.now();
      const bombed = await render(cwd, `${base}/bomb`, env);
      assert.notEqual(bombed.code, 0, bombed.output);
      assert.equal(bombed.image, null, 'the crashed page left an image');
      assert.match(bombed.output, /crashed or ran out of memory/);
      assert.ok(Date.now() - started < 10000, `the render took ${Date.now() - started} ms`);

      const next = await render(cwd, `${base}/`, env);
      assert.equal(next.code, 0, next.output);
      assert.deepEqual(centre(next.image), [0, 128, 0]);
      const after = chromiums(cwd);
      assert.ok(after.length >= 1 && after.every((c) => c.pid !== before.pid),
                'the browser of the crashed page still serves');
    } finally {
      server.close();
    }
  });

  test('a bad memory limit fails the render with a message naming it', async () => {
    const cwd = freshDir();
    const got = await render(cwd, 'http://127.0.0.1:9/', {PLEXORA_RENDER_MEMORY: '12 apples'});
    assert.notEqual(got.code, 0);
    assert.match(got.output, /PLEXORA_RENDER_MEMORY: not a byte count/);
  });

  test('runs unprivileged, sandboxed where the kernel allows, when the server is root', async (t) => {
    if (process.getuid() !== 0) return t.skip('not root');
    const server = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('white')),
    });
    try {
      const cwd = freshDir();
      const got = await render(cwd, `http://127.0.0.1:${server.port}/`);
      assert.equal(got.code, 0, got.output);
      const pid = browserPid(cwd);
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      assert.notEqual(Number(/^Uid:\s+\d+\s+(\d+)/m.exec(status)[1]), 0, 'the browser runs as root');
      const chromium = children(pid).filter((c) => c.cmdline.includes('--remote-debugging-pipe'));
      assert.ok(chromium.length >= 1);
      for (const c of chromium) assert.notEqual(c.uid, 0);
      const log = fs.readFileSync(path.join(cwd, 'data/render', `browser-${process.pid}.sock.log`), 'utf8');
      const sandboxed = chromium.every((c) => !c.cmdline.includes('--no-sandbox'));
      // Without user namespaces Chromium cannot sandbox itself, and says so.
      assert.ok(sandboxed || /no usable sandbox/.test(log), log);
      if (fs.existsSync('/proc/sys/user/max_user_namespaces') &&
          Number(fs.readFileSync('/proc/sys/user/max_user_namespaces', 'utf8')) > 0) {
        assert.ok(sandboxed, 'user namespaces are there, yet the sandbox is off');
      }
    } finally {
      server.close();
    }
  });
});

describe('plexora-render, the light way to a warm browser', () => {
  // A stand-in that only says it was called, and with what.
  function fakeStandIn(cwd) {
    const file = path.join(cwd, 'fake-standin');
    fs.writeFileSync(file, '#!/bin/sh\n{ printf "%s\\n" "$@"; echo "started=$PLEXORA_RENDER_STARTED_MS"; } ' +
                           '>"${0%/*}/handed-back.txt"\nexit 3\n', {mode: 0o755});
    return {
      program: [client, file],
      // The arguments it was given and the start it was told, once; or null.
      takeCall() {
        const record = path.join(cwd, 'handed-back.txt');
        if (!fs.existsSync(record)) return null;
        const lines = fs.readFileSync(record, 'utf8').trimEnd().split('\n');
        fs.rmSync(record);
        return {args: lines.slice(0, -1), started: Number(lines.at(-1).replace('started=', ''))};
      },
    };
  }

  test('renders what a warm browser can take, and hands the rest to the stand-in unchanged', async () => {
    const server = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(200, 30, 90)')),
    });
    try {
      const cwd = freshDir();
      const url = `http://127.0.0.1:${server.port}/`;
      const fake = fakeStandIn(cwd);
      const standIn = [client, path.join(phantom, 'standin.js')];

      // No browser yet: the stand-in's to start, with the very arguments.
      const before = Date.now();
      const png = path.join(cwd, 'first.png');
      const cold = await render(cwd, url, {}, [120, 80], {program: fake.program, png});
      assert.equal(cold.code, 3, cold.output);
      const call = fake.takeCall();
      assert.deepEqual(call.args, [path.join(phantom, 'render.js'), `url=${url}`, 'width=120', 'height=80',
                                   `png=${png}`]);
      assert.ok(call.started >= before - 5 && call.started <= Date.now(), 'the deadline starts anew');
      const started = await render(cwd, url, {}, 100, {program: standIn});
      assert.equal(started.code, 0, started.output);
      const pid = browserPid(cwd);

      // Warm: the client's own, exactly the size asked for.
      const warm = await render(cwd, url, {}, [120, 80], {program: fake.program});
      assert.equal(warm.code, 0, warm.output);
      assert.equal(fake.takeCall(), null, 'a warm render went to the stand-in');
      assert.deepEqual(pngSize(warm.image), [120, 80]);
      assert.deepEqual(centre(warm.image), [200, 30, 90]);

      // What render.js or the stand-in has something to say about is theirs,
      // whether the client sees it (the scheme, the size, the sweep) or the
      // browser does (a url that is no URL, the render's deny list).
      const stale = path.join(cwd, 'stale');
      fs.mkdirSync(stale);
      fs.writeFileSync(path.join(stale, '.swept'), '');
      fs.utimesSync(path.join(stale, '.swept'), new Date(Date.now() - 7200e3), new Date(Date.now() - 7200e3));
      const cases = [
        {url: 'file:///etc/passwd'},
        {url: 'http://'},
        {url: `${url}\u00e9`},
        {size: [0, 100]},
        {env: {PLEXORA_RENDER_DENY: '10.0.0.0/33'}},
        {env: {PLEXORA_RENDER_KEEP_DAYS: 'soon'}},
        {png: path.join(stale, 'x.png')},
      ];
      for (const c of cases) {
        const got = await render(cwd, c.url ?? url, c.env ?? {}, c.size ?? 100, {program: fake.program, png: c.png});
        const what = JSON.stringify(c);
        assert.equal(got.code, 3, `${what}: ${got.output}`);
        assert.equal(fake.takeCall()?.args[1], `url=${c.url ?? url}`, what);
      }
      assert.equal(browserPid(cwd), pid, 'the browser was replaced');
    } finally {
      server.close();
    }
  });

  test('says a render\'s failure itself, and replaces a hung browser', async () => {
    const server = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 128, 0)')),
    });
    try {
      const cwd = freshDir();
      const url = `http://127.0.0.1:${server.port}/`;
      const fake = fakeStandIn(cwd);
      assert.equal((await render(cwd, url)).code, 0);
      const first = browserPid(cwd);

      const denied = await render(cwd, 'http://169.254.169.254/latest/meta-data/', {}, 100, {program: fake.program});
      assert.equal(denied.code, 1, denied.output);
      assert.match(denied.output,
                   /^render\.js: cannot render http:\/\/169\.254\.169\.254\/latest\/meta-data\/: refused: .* is a denied address/);
      assert.equal(denied.image, null);
      const unwritable = await render(cwd, url, {PLEXORA_RENDER_KEEP_DAYS: '0'}, 100,
                                      {program: fake.program, png: path.join(cwd, 'no/such/dir.png')});
      assert.equal(unwritable.code, 1, unwritable.output);
      assert.match(unwritable.output, /^render\.js: cannot render .*: cannot write .*no\/such\/dir\.png: /);
      assert.equal(fake.takeCall(), null, 'a failure the browser answered went to the stand-in');

      // Stopped: it takes connections and never answers. The client ends it
      // and the stand-in starts another, within the render's time.
      process.kill(first, 'SIGSTOP');
      const started = Date.now();
      const afterStop = await render(cwd, url, {}, 100, {program: [client, path.join(phantom, 'standin.js')]});
      assert.equal(afterStop.code, 0, afterStop.output);
      assert.ok(Date.now() - started < 8500, `the render took ${Date.now() - started} ms`);
      const second = browserPid(cwd);
      assert.ok(second !== first && alive(second));
      await sleep(100);
      assert.ok(!alive(first), 'the hung browser was ended');
    } finally {
      server.close();
    }
  });

  test('a client killed at the time limit leaves the browser serving', async () => {
    let asked = 0;
    const held = [];
    const server = await pageServer('127.0.0.1', {
      '/hang': (req, res) => asked = held.push(res),  // answered only at the end
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 0, 255)')),
    });
    try {
      const cwd = freshDir();
      const base = `http://127.0.0.1:${server.port}`;
      assert.equal((await render(cwd, `${base}/`)).code, 0);
      const pid = browserPid(cwd);
      const png = path.join(cwd, 'hung.png');
      const child = spawn(client, [path.join(phantom, 'standin.js'), path.join(phantom, 'render.js'),
                                   `url=${base}/hang`, 'width=100', 'height=100', `png=${png}`],
                          {cwd, stdio: 'ignore'});
      for (let i = 0; i < 500 && !asked; i++) await sleep(10);
      assert.equal(asked, 1, 'the page was never asked for');
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      const next = await render(cwd, `${base}/`, {}, 100, {program: [client, path.join(phantom, 'standin.js')]});
      assert.equal(next.code, 0, next.output);
      assert.deepEqual(centre(next.image), [0, 0, 255]);
      assert.equal(browserPid(cwd), pid);
      assert.ok(!fs.existsSync(png));
    } finally {
      for (const res of held) res.destroy();
      server.close();
    }
  });

  test('the launcher takes the client beside the server that runs it, else the stand-in', async () => {
    // The "server": a copy of the shell, with a client beside it or not.
    const dir = freshDir();
    const serverBin = path.join(dir, 'server');
    fs.copyFileSync(fs.realpathSync('/bin/sh'), serverBin);
    fs.chmodSync(serverBin, 0o755);
    const run = (args) => new Promise((resolve) => {
      const child = spawn(serverBin, ['-c', '"$0" "$@"; exit $?', path.join(phantom, 'phantomjs'), ...args],
                          {cwd: dir, stdio: ['ignore', 'pipe', 'pipe']});
      let output = '';
      child.stdout.on('data', (b) => (output += b));
      child.stderr.on('data', (b) => (output += b));
      child.on('exit', (code) => resolve({code, output}));
    });
    const alone = await run([]);
    assert.equal(alone.code, 2);
    assert.match(alone.output, /^usage: phantomjs <script>/);

    fs.writeFileSync(path.join(dir, 'plexora-render'),
                     '#!/bin/sh\nprintf "%s\\n" "$@" >"${0%/*}/client-args.txt"\nexit 4\n', {mode: 0o755});
    const args = [path.join(phantom, 'render.js'), 'url=http://example.com/a b;c', 'width=100', 'height=100',
                  'png=/tmp/x.png'];
    const withClient = await run(args);
    assert.equal(withClient.code, 4, withClient.output);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'client-args.txt'), 'utf8').trimEnd().split('\n'),
                     [path.join(phantom, 'standin.js'), ...args]);
  });
});

describe('denied addresses', () => {
  test('are refused for the page, its redirects and its sub-resources, after resolution', async () => {
    // 127.0.0.2 stands for a denied address that answers: nothing may
    // reach it, whichever way the page asks.
    const secret = await pageServer('127.0.0.2', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(255, 0, 0)')),
    });
    const open = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 128, 0)')),
      '/redirect': (req, res) => res.writeHead(302, {Location: `http://127.0.0.2:${secret.port}/`}).end(),
      '/embeds': (req, res) => {
        res.writeHead(200, {'Content-Type': 'text/html'});
        res.end(page('rgb(0, 128, 0)',
                     // In a corner, so the centre shows the page itself.
                     `<div style="position:absolute;left:0;top:0;width:8px;height:8px;overflow:hidden">` +
                     `<img src="http://127.0.0.2:${secret.port}/?img">` +
                     `<iframe src="http://127.0.0.2:${secret.port}/?frame"></iframe></div>` +
                     `<script>fetch("http://127.0.0.2:${secret.port}/?fetch").catch(() => {});` +
                     `new WebSocket("ws://127.0.0.2:${secret.port}/?ws")</script>`));
      },
    });
    const env = {PLEXORA_RENDER_DENY: '169.254.0.0/16, fe80::/10 127.0.0.2/32'};
    try {
      const cwd = freshDir();
      const cases = [
        {url: `http://127.0.0.2:${secret.port}/`, refused: true},
        {url: `http://127.0.0.1:${open.port}/redirect`, refused: true},
        {url: `http://127.0.0.1:${open.port}/embeds`, refused: false},
        // The same address in other spellings.
        {url: `http://2130706434:${secret.port}/`, refused: true},
        {url: `http://[::ffff:127.0.0.2]:${secret.port}/`, refused: true},
        {url: `http://169.254.169.254/latest/meta-data/`, refused: true},
        {url: `http://[fe80::1]/`, refused: true},
      ];
      for (const c of cases) {
        const got = await render(cwd, c.url, env);
        if (c.refused) {
          assert.equal(got.code, 1, `${c.url}: ${got.output}`);
          assert.match(got.output, /refused: .* is a denied address/, c.url);
          assert.equal(got.image, null, c.url);
        } else {
          assert.equal(got.code, 0, `${c.url}: ${got.output}`);
          assert.deepEqual(centre(got.image), [0, 128, 0], c.url);
        }
      }
      assert.deepEqual(secret.seen, [], 'a denied address was reached');

      // A name is judged by what it resolves to.
      const named = await render(freshDir(), `http://localhost:${open.port}/`,
                                 {PLEXORA_RENDER_DENY: '127.0.0.1, ::1'});
      assert.equal(named.code, 1, named.output);
      assert.match(named.output, /refused: localhost \(/);
    } finally {
      secret.close();
      open.close();
    }
  });

  test('the default list keeps loopback open, and a bad list is refused plainly', async () => {
    const open = await pageServer('127.0.0.1', {
      '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('rgb(0, 128, 0)')),
    });
    try {
      const cwd = freshDir();
      const ok = await render(cwd, `http://127.0.0.1:${open.port}/`, {PLEXORA_RENDER_DENY: ''});
      assert.equal(ok.code, 0, ok.output);
      for (const bad of ['10.0.0.0/33', 'metadata.internal', '169.254.0.0/16,,1.2.3']) {
        const got = await render(cwd, `http://127.0.0.1:${open.port}/`, {PLEXORA_RENDER_DENY: bad});
        assert.equal(got.code, 1, bad);
        assert.match(got.output, /PLEXORA_RENDER_DENY: ".*" is not an address or a CIDR range/, bad);
      }
    } finally {
      open.close();
    }
  });
});

test('images nobody asked for in the kept time are removed, at most once an hour', async () => {
  const open = await pageServer('127.0.0.1', {
    '/': (req, res) => res.writeHead(200, {'Content-Type': 'text/html'}).end(page('white')),
  });
  try {
    const cwd = freshDir();
    const images = path.join(cwd, 'png');
    fs.mkdirSync(images);
    const day = 86400;
    const now = Date.now() / 1000;
    const files = {
      // name: [access time, modification time] in days ago, and whether it stays
      [`${'a'.repeat(32)}.png`]: [31, 40, false],
      [`${'b'.repeat(32)}.png`]: [2, 40, true],   // old, but asked for lately
      [`${'c'.repeat(32)}.png`]: [29, 29, true],
      [`${'d'.repeat(32)}.png.tmp-1-2`]: [31, 31, false],
      ['notes.txt']: [400, 400, true],            // not an image of ours
    };
    for (const [name, [atime, mtime]] of Object.entries(files)) {
      const full = path.join(images, name);
      fs.writeFileSync(full, 'x');
      fs.utimesSync(full, now - atime * day, now - mtime * day);
    }
    const run = (env) => new Promise((resolve) => {
      const child = spawn(path.join(phantom, 'phantomjs'),
                          [path.join(phantom, 'render.js'), `url=http://127.0.0.1:${open.port}/`,
                           'width=100', 'height=100', `png=${path.join(images, 'new.png.tmp-x')}`],
                          {cwd, env: {...process.env, ...env}, stdio: 'ignore'});
      child.on('exit', resolve);
    });
    assert.equal(await run({PLEXORA_RENDER_KEEP_DAYS: '30'}), 0);
    const left = new Set(fs.readdirSync(images));
    for (const [name, [, , stays]] of Object.entries(files)) assert.equal(left.has(name), stays, name);

    // Swept within the hour: nothing more goes, whatever the setting says.
    assert.equal(await run({PLEXORA_RENDER_KEEP_DAYS: '1'}), 0);
    assert.ok(fs.existsSync(path.join(images, `${'b'.repeat(32)}.png`)));
    // 0 keeps every image for ever.
    fs.rmSync(path.join(images, '.swept'));
    assert.equal(await run({PLEXORA_RENDER_KEEP_DAYS: '0'}), 0);
    assert.ok(fs.existsSync(path.join(images, `${'c'.repeat(32)}.png`)));
  } finally {
    open.close();
  }
});
