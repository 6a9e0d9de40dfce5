// The browser suite: headless Chromium (Debian's) driven by playwright-core against the
// real service. Started by the C++ program backend/tests/browser/BrowserSuiteTest.cpp,
// which runs the service and its peers and answers the probe routes used here.
//   node browser.mjs --group main|commands|many|remote|asks|saved|panel|german|names|access --base URL --probe URL --out DIR
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { after, afterEach, before, test as nodeTest } from 'node:test';
import { chromium } from 'playwright-core';
import { en } from '../src/strings-en.js';
import * as TRANSLATIONS from '../src/strings.js';
import { RULES } from '../src/checks.js';

const { de, es, it } = TRANSLATIONS;

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const GROUP = arg('group');
const BASE = arg('base');
const PROBE = arg('probe');
const OUT = arg('out');
mkdirSync(OUT, { recursive: true });
// Failure pictures of an earlier run of this group would pass for this run's.
for (const name of readdirSync(OUT)) if (name.startsWith(`FAILED-${GROUP}-`)) rmSync(`${OUT}/${name}`);

const SURFACE = 'iCON P1-M';
const SIZES = [[1280, 800], [1024, 768]];
const LANGS = ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt'];
const VIEWS = ['overview', 'surfaces', 'routing', 'consoles', 'matrix', 'mixer', 'monitor', 'test', 'settings'];

// ---- helpers ----
async function probe(method, path, body) {
  const res = await fetch(PROBE + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const data = await res.json();
  if (!res.ok) throw new Error(`probe ${path}: ${JSON.stringify(data)}`);
  return data;
}

// The service's API as the studio machine sees it (no login needed there).
async function api(method, path, body) {
  if (GROUP === 'main') {
    const res = await fetch(BASE + path, { method, body: body === undefined ? undefined : JSON.stringify(body), headers: body === undefined ? {} : { 'Content-Type': 'application/json' } });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }
  const r = await probe('POST', '/service/local', { method, path, body });
  return { status: r.status, body: r.body ? JSON.parse(r.body) : null };
}
const apiGet = async (path) => (await api('GET', path)).body;

// Polls until fn gives a truthy value; no fixed sleeps.
async function waitFor(fn, what, ms = 15000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const surfaceCount = async () => (await probe('GET', '/surface/received')).length;
async function surfaceGot(from, match, what) {
  return waitFor(async () => (await probe('GET', '/surface/received')).slice(from).some(match), `the surface to receive ${what}`);
}
const ascii = (s) => [...s].map((c) => c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')).join(' ');

let browser;
const pages = []; // [{page, errors}]
let consoleErrors = [];
// The questions pages asked (newest last), and how the next ones are answered.
const asked = [];
let acceptDialogs = true;
// The page may ask after its own requests, after the click returned: the answer holds
// until it has asked.
async function answering(accept, fn) {
  const from = asked.length;
  acceptDialogs = accept;
  try {
    await fn();
    await waitFor(() => asked.length > from, 'the page to ask');
  } finally {
    acceptDialogs = true;
  }
}

// A page in a browser of its own (made with `options`), or another tab of the given `context`.
async function newPage([width, height] = SIZES[0], { context = null, ...options } = {}) {
  context ??= await browser.newContext({ viewport: { width, height }, baseURL: BASE, ...options });
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  page.on('console', (msg) => {
    // The network layer logs every 4xx answer and every refused connection; the tests
    // cause some on purpose (errors, a restart) and the application shows them. Script
    // errors and anything else count.
    const text = msg.text();
    const network = text.startsWith('Failed to load resource') || /^WebSocket connection to .* failed/.test(text);
    if (msg.type() === 'error' && !network) consoleErrors.push(text);
  });
  page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));
  page.on('dialog', (d) => {
    asked.push(d.message());
    return acceptDialogs ? d.accept() : d.dismiss();
  });
  pages.push(page);
  return page;
}

async function view(page, name) {
  await page.goto(`${BASE}/#${name}`);
  await page.locator(`nav.tabs a[data-view="${name.split('/')[0]}"][aria-current="page"]`).waitFor();
}

async function shot(page, name) {
  const { width, height } = page.viewportSize();
  await page.screenshot({ path: `${OUT}/${name}-${width}x${height}.png` });
}

const resultIn = (scope) => scope.locator('.result').last();
// Blanks the result lines of a page, so that the next result shown is the next action's.
const clearResults = (page) => page.evaluate(() => document.querySelectorAll('.result').forEach((r) => ((r.className = 'result'), (r.textContent = ''))));

// Runs an action and waits (polling) for it to be done; the time it took must stay within ms.
async function within(ms, what, fn) {
  const t0 = Date.now();
  await fn();
  const took = Date.now() - t0;
  console.log(`# ${what}: ${took} ms`);
  assert.ok(took <= ms, `${what} took ${took} ms, over ${ms} ms`);
}

// Polls fn every 20 ms until it holds; returns the ms since `from` (now by default).
async function elapsed(fn, what, from = Date.now(), ms = 10000) {
  for (;;) {
    if (await fn()) return Date.now() - from;
    if (Date.now() - from > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Drags a strip's fader by its cap for about `ms`, 2 px every 50 ms, up (dir -1: down),
// so that no level comes twice; returns the level shown at the release and when it was.
async function drag(page, strip, ms, dir = 1) {
  const box = await strip.locator('.cap').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const end = Date.now() + ms;
  for (let i = 1; Date.now() < end; i++) {
    await page.mouse.move(x, y - dir * 2 * i);
    await page.waitForTimeout(50);
  }
  await page.mouse.up();
  const at = Date.now();
  return { db: Number(await strip.locator('.fader').getAttribute('aria-valuenow')), at };
}

// The page runs without a shared worker, as a browser that has none: its connections are
// its own, and page.route sees them.
const withoutSharedWorker = (page) => page.addInitScript(() => delete window.SharedWorker);
async function expectResult(scope, kind, text) {
  const loc = scope.locator(`.result.${kind}`, { hasText: text });
  await loc.first().waitFor({ timeout: 15000 });
}

// The contrast of an element's text against its background (the first opaque one up
// its ancestors), as WCAG computes it.
function contrastOf(el) {
  const rgb = (text) => text.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => [r, g, b].map((c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  let bg = el;
  while (bg && (rgb(getComputedStyle(bg).backgroundColor)[3] === 0 || getComputedStyle(bg).backgroundColor === 'transparent')) bg = bg.parentElement;
  const a = lum(rgb(getComputedStyle(el).color));
  const b = lum(rgb(bg ? getComputedStyle(bg).backgroundColor : 'rgb(255,255,255)'));
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

// Words of the English interface and of the service's English texts that a German page
// must not show: every word of those texts that no German string uses, apart from the
// glossary of broadcast terms and the names the test data gives.
const GLOSSARY = ['DHD', 'Ember+', 'MIDI', 'RTP-MIDI', 'RTP', 'PFL', 'ON', 'AIR', 'dB', 'USB', 'JSON', 'MCU', 'API', 'LEDs', 'SysEx', 'Quorvanta', 'Kestrelund', 'Studio', 'Mic', 'CD', 'Playout', 'PC', 'Desk', 'Keys', 'Twin', 'iCON', 'P1-M'];
const SERVICE_TEXTS = ['usb', 'Mapper', 'No Routing', 'wrong password', 'name required', 'port must be 1024-65535', 'port is already used by the web interface',
  'feedback not configured', 'curl exit 6', 'Net Exception: No route to host', 'Network is unreachable', 'Unexpected token', 'Expected property name', 'is not valid JSON', 'live', 'mode dhd',
  'too many wrong passwords: logins are paused for 30 s', 'the core was changed elsewhere', 'reconnecting', 'connection refused'];
const wordsOf = (text) => text.match(/[A-Za-zÄÖÜäöüß][A-Za-zÄÖÜäöüß0-9+'’-]*/g) || [];
const germanWords = new Set(Object.values(de).flatMap(wordsOf));
const ENGLISH_ONLY = new Set([...Object.values(en), ...SERVICE_TEXTS].flatMap(wordsOf).filter((w) => !germanWords.has(w) && !GLOSSARY.includes(w)));
async function englishOn(page, what) {
  const text = await page.evaluate(() => document.body.innerText);
  const found = [...new Set(wordsOf(text).filter((w) => ENGLISH_ONLY.has(w)))];
  return found.length ? [`${what}: ${found.join(', ')}`] : [];
}

// A table that keeps to its card: nothing of it beyond the card's content box, and the card
// does not scroll sideways.
async function tablesInCards(page, scope) {
  return page.locator(`${scope} table`).evaluateAll((tables) => tables.map((table) => {
    const card = table.closest('.panel');
    const c = card.getBoundingClientRect();
    const pad = parseFloat(getComputedStyle(card).paddingRight) + parseFloat(getComputedStyle(card).borderRightWidth);
    return { over: Math.round(table.getBoundingClientRect().right - (c.right - pad)), scrolls: card.scrollWidth > card.clientWidth };
  }));
}

// A failing test leaves a screenshot of every open page beside the others.
function test(name, fn) {
  nodeTest(name, async () => {
    try {
      await fn();
    } catch (e) {
      const slug = name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40);
      for (const [i, p] of pages.entries())
        if (!p.isClosed()) await p.screenshot({ path: `${OUT}/FAILED-${GROUP}-${slug}-${i}.png` }).catch(() => {});
      const sets = await probe('GET', '/dhd/sets').catch(() => []);
      console.log(`# changes the DHD console was asked for:\n${sets.map((l) => `#   ${l}`).join('\n')}`);
      throw e;
    }
  });
}

const launch = (...args) =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });

// The most TCP connections to `host` ("address:port") a browser held open at once, from
// its net log: each counts from its connect to the end of its socket.
function mostOpenAtOnce(netLog, host) {
  const { logEventTypes: type, logEventPhase: phase } = netLog.constants;
  const open = new Set();
  let most = 0;
  for (const e of netLog.events) {
    if (e.phase !== phase.PHASE_END) continue;
    if (e.type === type.TCP_CONNECT && e.params?.remote_address === host) most = Math.max(most, open.add(e.source.id).size);
    else if (e.type === type.SOCKET_ALIVE) open.delete(e.source.id);
  }
  return most;
}

// The paths of every request a browser made to `host`, from its net log.
function requestedPaths(netLog, host) {
  const { logEventTypes: type } = netLog.constants;
  return netLog.events
    .filter((e) => e.type === type.URL_REQUEST_START_JOB && e.params?.url)
    .map((e) => new URL(e.params.url))
    .filter((u) => u.host === host)
    .map((u) => u.pathname);
}

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});
afterEach(() => {
  const errors = consoleErrors;
  consoleErrors = [];
  assert.deepEqual(errors, [], 'no console errors');
});

// ---- the studio machine: every task of the application ----
if (GROUP === 'main') {
  let page;

  test('the start page paints fast and every file is served with its type and encoding', async () => {
    page = await newPage();
    const seen = [];
    page.on('response', (r) => seen.push(r));
    await page.goto(`${BASE}/`);
    await page.locator('nav.tabs').waitFor();
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { firstContentfulPaintMs: fcp ? Math.round(fcp.startTime) : null, domContentLoadedMs: Math.round(nav.domContentLoadedEventEnd), loadMs: Math.round(nav.loadEventEnd) };
    });
    writeFileSync(`${OUT}/../web-timing.json`, JSON.stringify(timing, null, 2) + '\n');
    console.log(`# start page timing on loopback: ${JSON.stringify(timing)}`);
    assert.ok(timing.firstContentfulPaintMs !== null, 'the start page painted');

    const html = await (await page.request.get('/index.html')).text();
    const css = [...html.matchAll(/\/assets\/[\w.-]+\.css/g)].map((m) => m[0]);
    const js = [...html.matchAll(/\/assets\/[\w.-]+\.js/g)].map((m) => m[0]);
    const fontsIn = await (await page.request.get(css[0])).text();
    const fonts = [...new Set([...fontsIn.matchAll(/\/assets\/[\w.-]+\.woff2/g)].map((m) => m[0]))];
    assert.equal(css.length, 1);
    assert.equal(js.length, 1);
    // The shared worker that holds the connections of all tabs, named in the script.
    const worker = [...new Set([...(await (await page.request.get(js[0])).text()).matchAll(/\/assets\/live-worker[\w.-]*\.js/g)].map((m) => m[0]))];
    assert.equal(worker.length, 1);
    assert.deepEqual(fonts.map((f) => f.replace(/-[0-9a-f]{8}\.woff2$/, '')).sort(), ['/assets/inter-latin-wght-italic', '/assets/inter-latin-wght-normal']);
    const files = {
      '/index.html': 'text/html; charset=utf-8',
      [js[0]]: 'text/javascript; charset=utf-8',
      [worker[0]]: 'text/javascript; charset=utf-8',
      [css[0]]: 'text/css; charset=utf-8',
      [fonts[0]]: 'font/woff2',
      [fonts[1]]: 'font/woff2',
      '/quorvanta.svg': 'image/svg+xml',
      '/kestrelund.svg': 'image/svg+xml',
      '/midi.svg': 'image/svg+xml',
    };
    for (const l of LANGS) files[`/manual/user_manual_${l}.html`] = 'text/html; charset=utf-8';
    assert.equal(Object.keys(files).length, 16);
    for (const [path, type] of Object.entries(files)) {
      const r = await page.request.get(path);
      assert.equal(r.status(), 200, path);
      assert.equal(r.headers()['content-type'], type, path);
      assert.equal(r.headers()['content-encoding'], 'gzip', path);
      const immutable = path.startsWith('/assets/');
      assert.match(path, immutable ? /-[0-9a-f]{8}\.\w+$/ : /./);
      assert.equal(r.headers()['cache-control'], immutable ? 'public, max-age=31536000, immutable' : 'no-cache, must-revalidate', path);
    }
    for (const r of seen.filter((r) => !r.url().includes('/api/'))) {
      assert.equal(r.status(), 200, r.url());
      assert.equal((await r.allHeaders())['content-encoding'], 'gzip', r.url());
    }
  });

  test('the overview shows the version, the surface and both consoles live', async () => {
    const status = await apiGet('/api/status');
    await page.locator('#version', { hasText: `v${status.version}` }).waitFor();
    await page.locator('#link[data-state="live"]').waitFor();
    await page.locator('table tr', { hasText: SURFACE }).locator('.badge.ok').waitFor();
    for (const label of ['Studio A', 'Studio B']) await page.locator('tr', { hasText: label }).locator('[data-health="connected"]').waitFor({ timeout: 20000 });
    await page.locator('#core-dots a[data-core="c1"] .dot.ok').waitFor();
    await page.locator('#core-dots a[data-core="e1"] .dot.ok').waitFor();
    await shot(page, 'overview');
  });

  test('settings show the version and the machine serial, and open the manual', async () => {
    const status = await apiGet('/api/status');
    await view(page, 'settings');
    await page.locator('#st-serial', { hasText: status.serial }).waitFor();
    assert.match(status.serial, /^MIDI[0-9a-f]{24}$/);
    assert.equal(await page.locator('#st-version').textContent(), status.version);
    const [manual] = await Promise.all([page.context().waitForEvent('page'), page.locator('#manual-link').click()]);
    await manual.waitForLoadState();
    assert.equal(new URL(manual.url()).pathname, '/manual/user_manual_en.html');
    assert.ok((await manual.locator('h2').count()) >= 10, 'the manual has its chapters');
    await manual.close();
  });

  test('each manual links back to the application and to its six other languages, and every link resolves', async () => {
    const p = await newPage(SIZES[1]);
    for (const lang of LANGS) {
      await p.goto(`${BASE}/manual/user_manual_${lang}.html`);
      assert.equal(await p.locator('html').getAttribute('lang'), lang);
      const links = await p.locator('nav.site a').evaluateAll((as) => as.map((a) => ({ href: a.getAttribute('href'), lang: a.getAttribute('hreflang') })));
      assert.deepEqual(links.map((l) => l.href), ['/', ...LANGS.filter((l) => l !== lang).map((l) => `/manual/user_manual_${l}.html`)], `${lang} manual links`);
      for (const l of links.filter((l) => l.lang)) {
        const r = await p.request.get(l.href);
        assert.equal(r.status(), 200, l.href);
        assert.match(await r.text(), new RegExp(`<html lang="${l.lang}">`), l.href);
      }
      // Every link inside the page leads to a chapter of it.
      const anchors = await p.locator('main a[href^="#"]').evaluateAll((as) => as.map((a) => a.getAttribute('href').slice(1)));
      for (const id of anchors) assert.equal(await p.locator(`[id="${id}"]`).count(), 1, `${lang} manual chapter #${id}`);
      if (lang === 'de') await shot(p, 'manual-de');
    }
    await p.locator('nav.site a[rel="home"]').click();
    await p.locator('nav.tabs').waitFor();
    await p.close();
  });

  test('surfaces: attach, No Routing, motor-fader echo and options', async () => {
    await view(page, 'surfaces');
    const card = page.locator('[data-device]', { hasText: SURFACE }).first();
    await card.waitFor();
    const record = async () => (await apiGet('/api/surface')).find((s) => s.name === SURFACE);
    await card.locator('[data-action="unmap"]').click();
    await expectResult(card, 'ok', 'No Routing');
    assert.equal((await record()).routeTo, 'No Routing');
    await card.locator('[data-action="map"]').click();
    await expectResult(card, 'ok', 'Attached');
    assert.equal((await record()).routeTo, 'Mapper');

    const device = async () => (await apiGet('/api/devices')).usb.find((d) => d.name === SURFACE);
    await card.locator('[data-opt="motorFaderEcho"]').check();
    await waitFor(async () => (await device()).motorFaderEcho === true, 'the echo on');
    await card.locator('[data-opt="motorFaderEcho"]').uncheck();
    await waitFor(async () => !(await device()).motorFaderEcho, 'the echo off');
    await card.locator('[data-opt="fader100mm"]').uncheck();
    await waitFor(async () => (await device()).fader100mm === false, 'the 100 mm option off');
    await card.locator('[data-opt="fader100mm"]').check();
    await waitFor(async () => (await device()).fader100mm === true, 'the 100 mm option on');
    await shot(page, 'surfaces-detail');
  });

  test('an RTP peer appears with its address and status, and is disconnected', async () => {
    await view(page, 'surfaces');
    const linesBefore = (await probe('GET', '/rtp/lines')).length;
    await probe('POST', '/rtp/connect');
    const card = page.locator('[data-device]', { hasText: 'Playout PC' }).first();
    await card.waitFor({ timeout: 20000 });
    await card.locator('.badge.ok', { hasText: 'connected' }).waitFor();
    await card.locator('.badge.mono', { hasText: '127.0.0.1:' }).waitFor();
    // A packet the link lost shows on the card.
    await waitFor(async () => (await probe('GET', '/rtp/lines')).slice(linesBefore).includes('synced'), 'the peer to sync', 20000);
    await probe('POST', '/rtp/lose');
    await waitFor(async () => (await apiGet('/api/devices')).usb.some((d) => d.name === 'Playout PC' && d.lost === 1), 'the lost packet to be counted', 20000);
    await card.locator('[data-field="lost"]', { hasText: '1 packets from it lost' }).waitFor({ timeout: 20000 });
    await card.locator('[data-action="disconnect"]').click();
    // The peer leaves the list; the view says what happened.
    await expectResult(page.locator('main'), 'ok', 'Playout PC disconnected');
    await waitFor(async () => (await probe('GET', '/rtp/lines')).includes('disconnected'), 'the peer to see its session end');
  });

  test('a USB device plugged in appears in the list, and goes when it is unplugged', async () => {
    await view(page, 'surfaces');
    await probe('POST', '/surface/plug', { name: 'Desk Keys' });
    const card = page.locator('[data-device]', { hasText: 'Desk Keys' }).first();
    await card.waitFor({ timeout: 20000 });
    await probe('POST', '/surface/plug', { name: 'Desk Keys', present: false });
    await card.waitFor({ state: 'detached', timeout: 20000 });
  });

  test('routing: set and clear a named route', async () => {
    await view(page, 'routing');
    await page.locator('input[name="nameA"]').fill(SURFACE);
    await page.locator('select[name="kindB"]').selectOption('rtp');
    await page.locator('input[name="nameB"]').fill('Playout PC');
    await page.locator('button[type="submit"]').click();
    await expectResult(page.locator('main'), 'ok', 'Route set');
    assert.deepEqual(await apiGet('/api/routing'), [{ kindA: 'usb', nameA: SURFACE, kindB: 'rtp', nameB: 'Playout PC' }]);
    await shot(page, 'routing-detail');
    await page.locator(`[data-route="usb:${SURFACE}"] [data-action="clear"]`).click();
    await waitFor(async () => (await apiGet('/api/routing')).length === 0, 'the route cleared');
    await page.locator('#routes .empty').waitFor();
  });

  test('routing: a port routed to itself is refused; a route that replaces another or names a missing endpoint asks first', async () => {
    await view(page, 'routing');
    const setRoute = async (a, b) => {
      await page.locator('select[name="kindA"]').selectOption(a[0]);
      await page.locator('input[name="nameA"]').fill(a[1]);
      await page.locator('select[name="kindB"]').selectOption(b[0]);
      await page.locator('input[name="nameB"]').fill(b[1]);
      await page.locator('button[type="submit"]').click();
    };
    await setRoute(['usb', SURFACE], ['usb', SURFACE]);
    await expectResult(page.locator('main'), 'bad', 'A port cannot be routed to itself.');
    assert.deepEqual(await apiGet('/api/routing'), []);

    // An endpoint that is not there: asked, called off, nothing set.
    let from = asked.length;
    await answering(false, () => setRoute(['usb', SURFACE], ['rtp', 'Nobody here']));
    await expectResult(page.locator('main'), 'note', 'Nothing changed.');
    assert.deepEqual(asked.slice(from), ['RTP Nobody here is not present now. Set the route anyway?']);
    assert.deepEqual(await apiGet('/api/routing'), []);
    await answering(true, () => setRoute(['usb', SURFACE], ['rtp', 'Nobody here']));
    await expectResult(page.locator('main'), 'ok', 'Route set');

    // A second route from the same port would end the first: asked, called off.
    from = asked.length;
    await answering(false, () => setRoute(['usb', SURFACE], ['rtp', 'Somebody else']));
    await expectResult(page.locator('main'), 'note', 'Nothing changed.');
    assert.equal(asked[from], `This route replaces USB ${SURFACE} ⇄ RTP Nobody here. Set it anyway?`);
    assert.deepEqual(await apiGet('/api/routing'), [{ kindA: 'usb', nameA: SURFACE, kindB: 'rtp', nameB: 'Nobody here' }]);
    await page.locator(`[data-route="usb:${SURFACE}"] [data-action="clear"]`).click();
    await waitFor(async () => (await apiGet('/api/routing')).length === 0, 'the route cleared');
  });

  test('consoles: live state, fader select, add, edit and delete', async () => {
    await view(page, 'consoles');
    const c1 = page.locator('main [data-core="c1"]');
    await c1.locator('[data-health="connected"]').waitFor();
    await c1.locator('[data-field="serial"]', { hasText: 'DHD-4711' }).waitFor();
    await c1.locator('summary', { hasText: '3 channels' }).waitFor();
    // The usual mode says nothing "DHD" does not; Ember+ channels count from 1 like strips.
    assert.equal(await c1.locator('[data-field="deviceMode"]').count(), 0, 'no "mode dhd" badge');
    const e1 = page.locator('main [data-core="e1"]');
    await e1.locator('summary', { hasText: '4 channels' }).waitFor({ timeout: 20000 });
    assert.match(await e1.locator('details li').first().textContent(), /^#1 /);
    // Fader select does nothing on an Ember+ provider: it is not offered there.
    assert.equal(await e1.locator('[data-opt="faderSel"]').count(), 0, 'no fader select on an Ember+ core');

    // Fader select switches on the channels whose faders are open (Mic 2 at -20.5 dB,
    // CD 1 at 0 dB); the console is then put back as it was for the mixer's tests.
    const onSets = async (index) => probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent(`/audio/mixers/0/faders/${index}/on`)}`);
    await c1.locator('[data-opt="faderSel"]').check();
    await waitFor(async () => (await apiGet('/api/cores')).find((c) => c.id === 'c1').faderSel === true, 'fader select on');
    // It acts on a fader that moves after the console was first seen, not on how the faders
    // stood then: the open faders are nudged at the console, a step at a time so that the
    // service sees each level, until it switches them.
    const levels = {};
    for (const index of [2, 10]) levels[index] = (await probe('GET', `/dhd/fader?index=${index}`)).fader;
    const push = (index, fields) => probe('POST', '/dhd/push', { index, fields: JSON.stringify(fields) });
    let nudged = false;
    try {
      await waitFor(async () => {
        nudged = !nudged;
        for (const index of [2, 10]) await push(index, { fader: levels[index] - (nudged ? 0.5 : 0) });
        return (await onSets(2)).at(-1) === true && (await onSets(10)).at(-1) === true;
      }, 'the open faders switched on');
    } finally {
      await c1.locator('[data-opt="faderSel"]').uncheck();
      await waitFor(async () => (await apiGet('/api/cores')).find((c) => c.id === 'c1').faderSel === false, 'fader select off');
      for (const index of [2, 10]) await push(index, { fader: levels[index], on: false });
    }

    const add = page.locator('form[data-form="add"]');
    await add.locator('[name="id"]').fill('spare');
    await add.locator('[name="label"]').fill('Spare desk');
    await add.locator('[name="connMode"]').selectOption('ember');
    await add.locator('[name="host"]').fill('127.0.0.1:9');
    await add.locator('button[type="submit"]').click();
    await expectResult(page.locator('main'), 'ok', 'Core added');
    const spare = async () => (await apiGet('/api/cores')).find((c) => c.id === 'spare');
    assert.deepEqual(
      (({ label, host, connMode }) => ({ label, host, connMode }))(await spare()),
      { label: 'Spare desk', host: '127.0.0.1:9', connMode: 'ember' },
    );
    const card = page.locator('main [data-core="spare"]');
    await card.locator('[data-action="edit"]').click();
    await card.locator('form [name="label"]').fill('Spare desk 2');
    await card.locator('form button[type="submit"]').click();
    await waitFor(async () => (await spare())?.label === 'Spare desk 2', 'the label edited');
    await card.locator('[data-action="delete"]').click();
    await waitFor(async () => !(await spare()), 'the core deleted');
    await page.locator('main [data-core="spare"]').waitFor({ state: 'detached' });
  });

  test('a core in trouble says why in the overview, its card and the mixer, and is listed under Needs attention', async () => {
    const cases = [['refuser', 'Refusing desk', '127.0.0.1:1', 'reconnecting: connection refused'], ['nowhere', 'Unknown desk', 'no-such-desk.invalid:80', 'reconnecting: host not found']];
    for (const [id, label, host] of cases) assert.equal((await api('POST', '/api/cores', { id, label, host, connMode: 'dhd', type: 'dhd', sortOrder: 5 })).status, 200);
    try {
      await view(page, 'overview');
      for (const [id, , , text] of cases) {
        await page.locator(`main tr[data-core="${id}"] [data-health="reconnecting"]`, { hasText: text }).waitFor({ timeout: 15000 });
        await page.locator(`section.problems li[data-core="${id}"]`, { hasText: text }).waitFor();
      }
      await shot(page, 'overview-cores-in-trouble');
      await view(page, 'consoles/refuser');
      await page.locator('main [data-core="refuser"] [data-health="reconnecting"]', { hasText: cases[0][3] }).waitFor();
      await view(page, 'mixer/nowhere');
      await page.locator('.mixer-head [data-health="reconnecting"]', { hasText: cases[1][3] }).waitFor();
      await shot(page, 'mixer-host-not-found');
      // The service says the same in the listing, for cores no stream follows.
      const listed = await apiGet('/api/cores');
      assert.deepEqual(cases.map(([id]) => listed.find((c) => c.id === id).cause), ['connection refused', 'host not found']);
    } finally {
      for (const [id] of cases) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('the core form refuses a bad port, a provider without a port and an empty order, and asks before an add replaces a core', async () => {
    await view(page, 'consoles');
    const add = page.locator('form[data-form="add"]');
    const before = JSON.stringify(await apiGet('/api/cores'));
    const refusals = [
      ['dhd', '127.0.0.1:70000', '0', 'The port “70000” is not a number from 1 to 65535.'],
      ['dhd', 'desk.studio:0', '0', 'The port “0” is not a number from 1 to 65535.'],
      ['dhd', 'desk.studio:http', '0', 'The port “http” is not a number from 1 to 65535.'],
      ['ember', '127.0.0.1', '0', 'An Ember+ provider needs a port'],
      ['dhd', '127.0.0.1:80', '', 'Order: enter a whole number.'],
    ];
    for (const [mode, host, order, text] of refusals) {
      await add.locator('[name="id"]').fill('spare2');
      await add.locator('[name="connMode"]').selectOption(mode);
      await add.locator('[name="host"]').fill(host);
      await add.locator('[name="sortOrder"]').fill(order);
      await add.locator('button[type="submit"]').click();
      await page.locator('main .result.bad', { hasText: text }).waitFor();
    }
    assert.equal(JSON.stringify(await apiGet('/api/cores')), before, 'nothing saved');

    // An add over an existing id: called off, nothing changes; confirmed, it says "replaced".
    const c1 = (await apiGet('/api/cores')).find((c) => c.id === 'c1');
    await add.locator('[name="id"]').fill('c1');
    await add.locator('[name="label"]').fill('Studio A');
    await add.locator('[name="connMode"]').selectOption('dhd');
    await add.locator('[name="host"]').fill('127.0.0.1:2');
    await add.locator('[name="sortOrder"]').fill('1');
    const from = asked.length;
    await answering(false, () => add.locator('button[type="submit"]').click());
    await page.locator('main .result.note', { hasText: 'Nothing saved: core “c1” stays as it was.' }).waitFor();
    assert.match(asked.slice(from).join('\n'), /A console core with the id “c1” exists already \(Studio A, 127\.0\.0\.1:\d+\)/);
    assert.equal(JSON.stringify(await apiGet('/api/cores')), before, 'the core stays as it was');
    await add.locator('[name="host"]').fill(c1.host);
    await add.locator('button[type="submit"]').click();
    await page.locator('main .result.ok', { hasText: 'Core c1 replaced' }).waitFor();
    assert.equal((await apiGet('/api/cores')).find((c) => c.id === 'c1').host, c1.host);
    await page.locator('#core-dots a[data-core="c1"] .dot.ok').waitFor({ timeout: 20000 });
  });

  // ---- edits from several places, and every text in the page's language ----
  test('the add-core form stays ready for the next core: the order and the kind with its token field', async () => {
    await view(page, 'consoles');
    const add = page.locator('form[data-form="add"]');
    const core = async (id) => (await apiGet('/api/cores')).find((c) => c.id === id);
    try {
      await add.locator('[name="id"]').fill('spare-e');
      await add.locator('[name="connMode"]').selectOption('ember');
      await add.locator('[name="host"]').fill('127.0.0.1:9');
      await add.locator('[name="sortOrder"]').fill('7');
      await add.locator('button[type="submit"]').click();
      await expectResult(page.locator('main'), 'ok', 'Core added');
      assert.equal(await add.locator('[name="sortOrder"]').inputValue(), '7', 'the order stays');
      assert.equal(await add.locator('[name="connMode"]').inputValue(), 'ember', 'the kind stays');
      assert.equal(await add.locator('[name="token"]').isVisible(), false, 'an Ember+ core has no token field');
      assert.equal(await add.locator('[name="id"]').inputValue(), '');

      await add.locator('[name="id"]').fill('spare-d');
      await add.locator('[name="connMode"]').selectOption('dhd');
      await add.locator('[name="token"]').waitFor();
      await add.locator('[name="token"]').fill('desk-token');
      await add.locator('[name="host"]').fill('127.0.0.1:1');
      await add.locator('button[type="submit"]').click();
      await expectResult(page.locator('main'), 'ok', 'Core added');
      const d = await core('spare-d');
      assert.deepEqual([d.connMode, d.token, d.sortOrder], ['dhd', 'desk-token', 7]);
      assert.equal((await core('spare-e')).sortOrder, 7);
    } finally {
      for (const id of ['spare-e', 'spare-d']) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('two tabs edit one core: the edit read before the other is refused, and the current version is offered', async () => {
    assert.equal((await api('POST', '/api/cores', { id: 'twin', label: 'Twin', host: '127.0.0.1:1', connMode: 'dhd', type: 'dhd', sortOrder: 9 })).status, 200);
    const [a, b] = [await newPage(), await newPage()];
    const card = (p) => p.locator('main [data-core="twin"]');
    const stored = async () => (await apiGet('/api/cores')).find((c) => c.id === 'twin');
    try {
      for (const p of [a, b]) {
        await view(p, 'consoles');
        await card(p).locator('[data-action="edit"]').click();
        await card(p).locator('form [name="label"]').waitFor();
      }
      await card(a).locator('form [name="label"]').fill('Twin A');
      await card(a).locator('form button[type="submit"]').click();
      await expectResult(card(a), 'ok', 'Saved');
      assert.equal((await stored()).label, 'Twin A');

      // Tab B still shows "Twin": its label edit would put back what A replaced.
      await card(b).locator('form [name="label"]').fill('Twin B');
      await card(b).locator('form button[type="submit"]').click();
      await expectResult(card(b), 'bad', 'This core was changed elsewhere after this form was opened: nothing was saved.');
      assert.equal((await stored()).label, 'Twin A', 'the refused edit changed nothing');
      await shot(b, 'consoles-edit-refused');
      await card(b).locator('[data-action="reload-core"]').click();
      await expectResult(card(b), 'note', 'The form shows the current version now');
      assert.equal(await card(b).locator('form [name="label"]').inputValue(), 'Twin A');

      // A field the other tab did not touch is no conflict, and the label stays.
      await card(b).locator('form [name="host"]').fill('127.0.0.1:2');
      await card(b).locator('form button[type="submit"]').click();
      await expectResult(card(b), 'ok', 'Saved');
      assert.deepEqual((({ label, host }) => ({ label, host }))(await stored()), { label: 'Twin A', host: '127.0.0.1:2' });
    } finally {
      await a.close();
      await b.close();
      await api('DELETE', '/api/cores/twin');
    }
  });

  test('the mixer says so when its console is deleted elsewhere, and sends nothing to another one', async () => {
    assert.equal((await api('POST', '/api/cores', { id: 'brief', label: 'Brief desk', host: '127.0.0.1:1', connMode: 'dhd', type: 'dhd', sortOrder: 0 })).status, 200);
    const p = await newPage();
    try {
      await view(p, 'mixer/brief');
      await waitFor(async () => (await p.locator('#mixer-core').inputValue()) === 'brief', 'the mixer on the brief desk');
      await api('DELETE', '/api/cores/brief');
      await p.locator('#mixer-gone', { hasText: 'The console core “Brief desk” was deleted elsewhere: nothing is sent.' }).waitFor({ timeout: 20000 });
      assert.equal(await p.locator('#mixer-core').inputValue(), '', 'no other console is chosen');
      assert.equal(await p.locator('[data-strip]').count(), 0, 'no strip to move');
      await shot(p, 'mixer-console-deleted');
      await p.locator('#mixer-core').selectOption('c1');
      await p.locator('[data-strip="1"]').waitFor();
    } finally {
      await p.close();
      await api('DELETE', '/api/cores/brief');
    }
  });

  test('a lost Ember+ provider keeps its strips greyed as last known, like a lost DHD console', async () => {
    const p = await newPage();
    try {
      await view(p, 'mixer/e1');
      await waitFor(async () => (await p.locator('[data-strip]').count()) === 4, 'the provider\'s four strips');
      await probe('POST', '/ember/outage', { down: true });
      try {
        await p.locator('#strips.stale').waitFor({ timeout: 20000 });
        assert.equal(await p.locator('[data-strip]').count(), 4, 'the strips stay');
        await p.locator('[data-strip] .known', { hasText: 'last known' }).first().waitFor();
        await shot(p, 'mixer-provider-away');
      } finally {
        await probe('POST', '/ember/outage', { down: false });
      }
      await p.locator('#strips:not(.stale)').waitFor({ timeout: 20000 });
    } finally {
      await p.close();
    }
  });

  test('a mapped surface that is unplugged needs attention', async () => {
    await probe('POST', '/surface/plug', { name: 'Desk Keys' });
    const p = await newPage();
    try {
      await view(p, 'surfaces');
      const card = p.locator('[data-device]', { hasText: 'Desk Keys' }).first();
      await card.locator('[data-action="map"]').click({ timeout: 20000 });
      await expectResult(card, 'ok', 'Attached');
      await probe('POST', '/surface/plug', { name: 'Desk Keys', present: false });
      await view(p, 'overview');
      await p.locator('section.problems li[data-surface="Desk Keys"]', { hasText: 'Surface Desk Keys is attached to the mapping but not plugged in.' }).waitFor({ timeout: 20000 });
      assert.equal(await p.locator(`section.problems li[data-surface="${SURFACE}"]`).count(), 0, 'the plugged-in surface is fine');
      await shot(p, 'overview-surface-unplugged');
    } finally {
      await p.close();
      const record = (await apiGet('/api/surface')).find((s) => s.name === 'Desk Keys');
      if (record) await api('POST', '/api/surface', { ...record, portIn: -1 });
    }
  });

  test('the overview keeps its console table inside its card when cores show a cause, in both languages and sizes', async () => {
    const cases = [['refuser', 'Refusing desk', '127.0.0.1:1'], ['faraway', 'Faraway desk with a long name', '10.99.0.1:80']];
    for (const [id, label, host] of cases) assert.equal((await api('POST', '/api/cores', { id, label, host, connMode: 'dhd', type: 'dhd', sortOrder: 5 })).status, 200);
    try {
      for (const lang of ['en', 'de']) {
        assert.equal((await api('PATCH', '/api/settings', { ui: { lang } })).status, 200);
        for (const size of SIZES) {
          const p = await newPage(size);
          await p.goto(`${BASE}/#overview`);
          for (const [id] of cases) await p.locator(`main tr[data-core="${id}"] [data-health="reconnecting"]`).waitFor({ timeout: 20000 });
          // The network library's words for an unreachable network are one of the named causes.
          await p.locator('main tr[data-core="faraway"]', { hasText: lang === 'de' ? de['cause.unreachable'] : en['cause.unreachable'] }).waitFor();
          const tables = await tablesInCards(p, 'main');
          assert.ok(tables.length >= 2, 'the tables were measured');
          assert.deepEqual(tables.filter((t) => t.over > 0 || t.scrolls), [], `${lang} ${size.join('x')}: every table inside its card ${JSON.stringify(tables)}`);
          await shot(p, `overview-causes-${lang}`);
          await p.close();
        }
      }
    } finally {
      await api('PATCH', '/api/settings', { ui: { lang: 'en' } });
      for (const [id] of cases) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('the German pages: every view and every error in German, apart from the broadcast terms', async () => {
    assert.equal((await api('PATCH', '/api/settings', { ui: { lang: 'de' } })).status, 200);
    assert.equal((await api('POST', '/api/cores', { id: 'faraway', label: 'Faraway', host: '10.99.0.1:80', connMode: 'dhd', type: 'dhd', sortOrder: 5 })).status, 200);
    const p = await newPage(SIZES[1]);
    const english = [];
    try {
      await p.goto(`${BASE}/#overview`);
      await p.locator('html[lang="de"]').waitFor();
      await p.locator('#link[data-state="live"]').waitFor();
      await p.locator('main tr[data-core="faraway"] [data-health="reconnecting"]').waitFor({ timeout: 20000 });
      for (const name of VIEWS) {
        await view(p, name);
        await p.locator('main h1').first().waitFor();
        if (name === 'mixer') await p.locator('[data-strip]').first().waitFor();
        if (name === 'consoles') await p.locator('main [data-core="c1"] [data-health="connected"]').waitFor();
        english.push(...(await englishOn(p, name)));
      }

      // Surfaces: "No Routing" on the card, its button and its result, and the stored table's values.
      await view(p, 'surfaces');
      const card = p.locator('[data-device]', { hasText: SURFACE }).first();
      await card.locator('[data-action="unmap"]').click();
      await expectResult(card, 'ok', de['sf.unmapped']);
      await card.locator('.badge', { hasText: de['sf.noRouting'] }).waitFor();
      english.push(...(await englishOn(p, 'surfaces with No Routing')));
      await card.locator('[data-action="map"]').click();
      await expectResult(card, 'ok', de['sf.attached']);
      await p.locator('#sf-stored + table td', { hasText: de['sf.mapped'] }).first().waitFor();

      // Consoles: the link state on the cards, an unreachable network as a named cause.
      await view(p, 'consoles');
      await p.locator('main [data-core="faraway"] [data-health="reconnecting"]', { hasText: de['cause.unreachable'] }).waitFor();
      await p.locator('main [data-core="c1"] .row > span.muted', { hasText: de['core.link.live'] }).waitFor();
      english.push(...(await englishOn(p, 'consoles')));

      // Matrix: the browser's JSON parser speaks its own language; the page says where the fault is.
      await view(p, 'matrix');
      await p.locator('[data-action="text"]').click();
      await p.locator('dialog textarea').fill('{"connections": [}');
      await p.locator('dialog [data-action="replace"]').click();
      await p.locator('dialog .result.bad', { hasText: 'Der Text ist kein gültiges JSON' }).waitFor();
      english.push(...(await englishOn(p, 'matrix text editor')));
      await p.locator('dialog button', { hasText: de['act.close'] }).click();
      // A preset name of blanks: the page's own check, naming what a name may hold.
      await p.locator('[name="preset-name"]').fill('   ');
      await p.locator('form[data-form="preset-save"] button').click();
      await expectResult(p.locator('main'), 'bad', `${de['form.required'].replace('{field}', de['pr.name'])} ${de['form.allowed'].replace('{allowed}', de['allow.presetName'])}`);
      english.push(...(await englishOn(p, 'preset without a name')));

      // Settings: the control API's port refusals and the update host that cannot be found.
      await view(p, 'settings');
      const wsapi = p.locator('form[data-form="wsapi"]');
      await wsapi.locator('[name="enabled"]').check();
      for (const [port, key] of [['80', 'svc.portRange'], ['9151', 'svc.portWebUi']]) {
        await wsapi.locator('[name="port"]').fill(port);
        await wsapi.locator('button[type="submit"]').click();
        await expectResult(wsapi.locator('..'), 'bad', de[key]);
        english.push(...(await englishOn(p, `control API port ${port}`)));
      }
      const up = p.locator('section', { has: p.locator('#st-up') });
      await up.locator('[data-action="update-check"]').click();
      await expectResult(up, 'bad', de['svc.updateHostNotFound']);
      english.push(...(await englishOn(p, 'update check')));
      await shot(p, 'settings-errors-de');

      // The mixer while the console is away: greyed strips keep one line of ON AIR and line up.
      await view(p, 'mixer/c1');
      await p.locator('.strip.onair').first().waitFor();
      await probe('POST', '/dhd/outage', { down: true });
      try {
        await p.locator('#strips.stale').waitFor({ timeout: 15000 });
        const look = await p.locator('.strip').evaluateAll((strips) => strips.map((s) => ({
          air: s.querySelector('.air').getBoundingClientRect().height,
          line: parseFloat(getComputedStyle(s.querySelector('.air')).lineHeight) || 16,
          body: Math.round(s.querySelector('.body').getBoundingClientRect().top),
          text: s.querySelector('.air').textContent,
        })));
        assert.ok(look.some((s) => s.text.includes(`(${de['mix.lastKnown']})`)), 'an ON AIR strip says it is last known');
        assert.deepEqual(look.filter((s) => s.air > s.line * 1.5).map((s) => s.text), [], 'ON AIR keeps one line');
        assert.equal(new Set(look.map((s) => s.body)).size, 1, `the strips line up: ${JSON.stringify(look)}`);
        english.push(...(await englishOn(p, 'mixer with the console away')));
        await shot(p, 'mixer-console-away-de');
      } finally {
        await probe('POST', '/dhd/outage', { down: false });
        await waitFor(async () => (await apiGet('/api/cores')).find((c) => c.id === 'c1').connected, 'the console back', 20000);
      }
      await p.locator('#strips:not(.stale)').waitFor({ timeout: 20000 });
      assert.deepEqual(english, [], 'English words on the German pages');
    } finally {
      await p.close();
      await api('PATCH', '/api/settings', { ui: { lang: 'en' } });
      await api('DELETE', '/api/cores/faraway');
    }
  });

  test('matrix: a strip assigned in the browser reaches the surface; changes elsewhere show at once', async () => {
    await view(page, 'matrix');
    const cell = (core, fader, mc) => page.locator(`[data-cell="${core}|${fader}|usb|${SURFACE}|${mc}"]`);
    await cell('c1', 1, 0).and(page.locator('[aria-pressed="true"]')).waitFor();
    const from = await surfaceCount();
    await cell('c1', 2, 1).click();
    await cell('c1', 2, 1).and(page.locator('[aria-pressed="true"]')).waitFor();
    const m = await apiGet('/api/matrix');
    assert.ok(m.connections.some((c) => c.coreId === 'c1' && c.faderId === 2 && c.mc === 1 && c.surfaceName === SURFACE));
    await surfaceGot(from, (hex) => hex.startsWith('F0') && hex.includes(ascii('Mic 2')), 'the label of fader 2 on strip 2');

    // Made elsewhere: through the API.
    await api('POST', '/api/matrix/connect', { coreId: 'c1', faderId: 10, surfaceKind: 'usb', surfaceName: SURFACE, mc: 2 });
    await cell('c1', 10, 2).and(page.locator('[aria-pressed="true"]')).waitFor();

    await page.locator('[data-star="e1|2"]').click();
    await waitFor(async () => (await apiGet('/api/matrix')).favorites.some((f) => f.coreId === 'e1' && f.faderId === 2), 'the favourite stored');
    await page.locator('[data-star="e1|2"][aria-pressed="true"]').waitFor();

    await page.getByRole('searchbox').fill('Mic 2');
    await waitFor(async () => (await page.locator('tbody tr[data-row]').count()) === 1, 'the search to leave one channel');
    await shot(page, 'matrix-search');
    await page.getByRole('searchbox').fill('');

    await cell('c1', 2, 1).click();
    await waitFor(async () => !(await apiGet('/api/matrix')).connections.some((c) => c.faderId === 2), 'strip 2 released');
  });

  test('matrix: replace from text and clear', async () => {
    await view(page, 'matrix');
    await page.locator('[data-action="text"]').click();
    const wanted = { connections: [{ coreId: 'c1', faderId: 1, surfaceKind: 'usb', surfaceName: SURFACE, mc: 0 }, { coreId: 'e1', faderId: 0, surfaceKind: 'usb', surfaceName: SURFACE, mc: 3 }], favorites: [] };
    await page.locator('dialog textarea').fill(JSON.stringify(wanted));
    await page.locator('dialog [data-action="replace"]').click();
    // The matrix before held two entries as well: only the entries tell the replace has happened.
    const entries = async () => (await apiGet('/api/matrix')).connections.map((c) => `${c.coreId}/${c.faderId}/${c.mc}`).sort();
    await waitFor(async () => (await entries()).join() === 'c1/1/0,e1/0/3', 'the replaced matrix');
    assert.deepEqual(await entries(), ['c1/1/0', 'e1/0/3']);
    await page.locator(`[data-cell="e1|0|usb|${SURFACE}|3"][aria-pressed="true"]`).waitFor();
    await page.locator('[data-action="clear-all"]').click();
    await waitFor(async () => (await apiGet('/api/matrix')).connections.length === 0, 'the matrix cleared');
    await page.locator('[data-cell][aria-pressed="true"]').first().waitFor({ state: 'detached' });
    await api('POST', '/api/matrix/replace', { connections: wanted.connections.slice(0, 1) });
  });

  test('matrix: the text editor asks before a replace drops entries or empties the matrix, and says what it kept', async () => {
    await api('POST', '/api/matrix/replace', { connections: [{ coreId: 'c1', faderId: 1, surfaceKind: 'usb', surfaceName: SURFACE, mc: 0 }, { coreId: 'c1', faderId: 2, surfaceKind: 'usb', surfaceName: SURFACE, mc: 1 }] });
    await view(page, 'matrix');
    const before = JSON.stringify((await apiGet('/api/matrix')).connections);
    const replace = async (body, accept) => {
      await page.locator('[data-action="text"]').click();
      await page.locator('dialog textarea').fill(typeof body === 'string' ? body : JSON.stringify(body));
      const from = asked.length;
      await answering(accept, () => page.locator('dialog [data-action="replace"]').click());
      return from;
    };
    const good = { coreId: 'c1', faderId: 10, surfaceKind: 'usb', surfaceName: SURFACE, mc: 4 };
    const bad = { coreId: 'c1', faderId: 3, surfaceKind: 'usb', mc: 5 };

    // One bad entry among good ones: the counts are shown and, called off, nothing changes.
    let from = await replace({ connections: [good, bad] }, false);
    await page.locator('dialog .result.note', { hasText: 'Nothing replaced.' }).waitFor();
    await page.locator('#mx-preview.warning', { hasText: 'Replace would keep 1 of the 2 connections and drop 1.' }).waitFor();
    assert.deepEqual(asked.slice(from), ['Of the 2 connections, 1 would be dropped (incomplete, or another entry for the same strip) and 1 kept. Replace the matrix anyway?']);
    assert.equal(JSON.stringify((await apiGet('/api/matrix')).connections), before);
    // No list at all is refused before anything is sent.
    await page.locator('dialog textarea').fill('{"favorites":[]}');
    await page.locator('dialog [data-action="replace"]').click();
    await page.locator('dialog .result.bad', { hasText: 'The text needs a list “connections”' }).waitFor();
    // An empty list asks, since every strip would be released.
    from = asked.length;
    await page.locator('dialog textarea').fill('{"connections":[]}');
    await answering(false, () => page.locator('dialog [data-action="replace"]').click());
    await page.locator('dialog .result.note', { hasText: 'Nothing replaced.' }).waitFor();
    assert.deepEqual(asked.slice(from), ['No connection would remain: all 2 strips assigned now would be released. Replace the matrix anyway?']);
    assert.equal(JSON.stringify((await apiGet('/api/matrix')).connections), before);
    await page.locator('dialog button', { hasText: 'Close' }).click();

    // Confirmed: the result says what was kept and dropped.
    await replace({ connections: [good, bad] }, true);
    await page.locator('main > .result.ok', { hasText: 'Matrix replaced: 1 kept, 1 dropped' }).waitFor();
    assert.deepEqual((await apiGet('/api/matrix')).connections.map((c) => `${c.coreId}/${c.faderId}/${c.mc}`), ['c1/10/4']);
    await shot(page, 'matrix-replace-dropped');
    await api('POST', '/api/matrix/replace', { connections: [{ coreId: 'c1', faderId: 1, surfaceKind: 'usb', surfaceName: SURFACE, mc: 0 }] });
  });

  test('presets: save, view, load and delete, with the active one shown', async () => {
    await view(page, 'matrix');
    await page.locator('[name="preset-name"]').fill('Morning show');
    await page.locator('form[data-form="preset-save"] button').click();
    await page.locator('[data-preset="Morning show"]').waitFor();
    await page.locator('#preset', { hasText: 'Morning show' }).waitFor();
    assert.ok((await apiGet('/api/mapper-presets')).some((p) => p.name === 'Morning show'));
    assert.equal((await apiGet('/api/matrix')).preset, 'Morning show');

    await page.locator('[data-preset="Morning show"] [data-action="view"]').click();
    await page.locator('dialog[open]', { hasText: '1 strip assignments' }).waitFor();
    await page.locator('dialog[open] button', { hasText: 'Close' }).click();

    await api('POST', '/api/matrix/clear');
    await waitFor(async () => (await apiGet('/api/matrix')).connections.length === 0, 'the matrix cleared elsewhere');
    await page.locator('[data-preset="Morning show"] [data-action="load"]').click();
    await waitFor(async () => (await apiGet('/api/matrix')).connections.length === 1, 'the preset loaded');
    await page.locator(`[data-cell="c1|1|usb|${SURFACE}|0"][aria-pressed="true"]`).waitFor();
    await shot(page, 'matrix-presets');

    await page.locator('[data-preset="Morning show"] [data-action="delete"]').click();
    await waitFor(async () => !(await apiGet('/api/mapper-presets')).length, 'the preset deleted');
    await page.locator('#preset', { hasText: 'none' }).waitFor();
  });

  test('mixer (DHD): a fader moved in the browser reaches the console; ON and PFL switch', async () => {
    await view(page, 'mixer/c1');
    const strip = (id) => page.locator(`[data-strip="${id}"]`);
    await strip(1).locator('.db', { hasText: '−10.0' }).waitFor();
    const sets = (path) => probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent(path)}`);

    // Dragged by hand: from the cap upwards.
    const cap = strip(1).locator('.cap');
    const box = await cap.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 5; i++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - i * 10);
    await page.mouse.up();
    const moved = await waitFor(async () => (await sets('/audio/mixers/0/faders/1/fader')).at(-1), 'the fader level at the console');
    assert.ok(moved > -10, `the fader went up (${moved})`);

    // By keyboard: Home puts it at 0 dB.
    await strip(2).locator('.fader').focus();
    await page.keyboard.press('Home');
    await waitFor(async () => (await sets('/audio/mixers/0/faders/2/fader')).includes(0), 'fader 2 at 0 dB');

    // Clicked only once the strip shows the console's own state, whatever came before.
    assert.equal((await probe('GET', '/dhd/fader?index=2')).on, false);
    await strip(2).locator('[data-action="on"][aria-pressed="false"]').waitFor();
    const onBefore = (await sets('/audio/mixers/0/faders/2/on')).length;
    await strip(2).locator('[data-action="on"]').click();
    await waitFor(async () => {
      const s = await sets('/audio/mixers/0/faders/2/on');
      return s.length > onBefore && s.at(-1) === true;
    }, 'ON at the console');
    await strip(2).locator('[data-action="on"][aria-pressed="true"]').waitFor();
    await strip(2).locator('.air', { hasText: 'ON AIR' }).waitFor();
    await strip(1).locator('[data-action="pfl"]').click();
    await waitFor(async () => (await sets('/audio/mixers/0/faders/1/pfl1')).at(-1) === true, 'PFL at the console');
    await strip(1).locator('[data-action="pfl"][aria-pressed="true"]').waitFor();

    // The console moves a fader: the strip follows.
    await probe('POST', '/dhd/push', { index: 10, fields: '{"fader":-3.0}' });
    await strip(10).locator('.db', { hasText: '−3.0' }).waitFor();
    assert.notEqual(await strip(10).locator('.meter').getAttribute('class'), 'meter none', 'fader 10 has a meter');
    await shot(page, 'mixer-dhd');
  });

  test('mixer: while the console is away its strips are greyed and say their ON AIR and levels are last known', async () => {
    await view(page, 'mixer/c1');
    const onair = page.locator('.strip.onair').first();
    await onair.locator('.air', { hasText: 'ON AIR' }).waitFor();
    const id = await onair.getAttribute('data-strip');
    const strip = page.locator(`[data-strip="${id}"]`);
    assert.equal(await page.locator('.strip.stale').count(), 0, 'live strips are not greyed');
    await probe('POST', '/dhd/outage', { down: true });
    try {
      await page.locator('#strips.stale').waitFor({ timeout: 15000 });
      await strip.locator('.air', { hasText: 'ON AIR (last known)' }).waitFor();
      await strip.locator('.known', { hasText: 'last known' }).waitFor();
      assert.match(await strip.locator('.fader').getAttribute('aria-valuetext'), /\(last known\)$/);
      await page.locator('.mixer-head [data-health="reconnecting"]').waitFor();
      await page.locator('#core-dots a[data-core="c1"] .dot.bad').waitFor();
      await shot(page, 'mixer-console-away');
    } finally {
      await probe('POST', '/dhd/outage', { down: false });
    }
    await page.locator('#strips:not(.stale)').waitFor({ timeout: 20000 });
    await strip.locator('.air', { hasText: /^● ON AIR$/ }).waitFor();
    await page.locator('#core-dots a[data-core="c1"] .dot.ok').waitFor();
  });

  test('mixer: every fader is named for its channel and steps by keyboard', async () => {
    await view(page, 'mixer/c1');
    const fader = page.getByRole('slider', { name: 'Mic 1 fader' });
    await fader.waitFor();
    await page.locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor();
    const at = async () => Number(await fader.getAttribute('aria-valuenow'));
    const start = await at();
    await fader.focus();
    await page.keyboard.press('ArrowDown');
    await waitFor(async () => (await at()) === Math.round((start - 0.5) * 10) / 10, 'half a dB down');
    await page.keyboard.press('PageUp');
    await waitFor(async () => (await at()) === Math.round((start + 5.5) * 10) / 10, '6 dB up');
    await page.keyboard.press('Shift+ArrowDown');
    const end = Math.round((start + 2.5) * 10) / 10;
    await waitFor(async () => (await at()) === end, '3 dB down');
    await waitFor(async () => (await probe('GET', '/dhd/requests?method=set&path=' + encodeURIComponent('/audio/mixers/0/faders/1/fader'))).at(-1) === end, 'the last step at the console');
  });

  test('mixer (Ember+): fader and ON reach the provider', async () => {
    await view(page, 'mixer/e1');
    const strip = (id) => page.locator(`[data-strip="${id}"]`);
    await strip(0).locator('.db', { hasText: '−1.5' }).waitFor({ timeout: 20000 });
    await strip(0).locator('.fader').focus();
    await page.keyboard.press('PageDown');
    await waitFor(async () => (await probe('GET', '/ember'))[0].fader === -7.5, 'the provider fader at -7.5 dB');
    await strip(0).locator('.db', { hasText: '−7.5' }).waitFor();
    assert.equal((await probe('GET', '/ember'))[0].on, true);
    await strip(0).locator('[data-action="on"]').click();
    await waitFor(async () => (await probe('GET', '/ember'))[0].on === false, 'the provider channel off');
    await strip(0).locator('[data-action="on"][aria-pressed="false"]').waitFor();
    await strip(1).locator('[data-action="pfl"]').click();
    await waitFor(async () => (await probe('GET', '/ember'))[1].pfl === true, 'the provider PFL on');
    await shot(page, 'mixer-ember');
  });

  test('MIDI monitor: live messages in words, pause, filter and clear', async () => {
    await view(page, 'monitor');
    const mon = page.locator('#monitor');
    await probe('POST', '/surface/send', { bytes: [0x90, 60, 100] });
    await mon.locator('.line', { hasText: 'Note On ch 1 C4 vel 100' }).first().waitFor();
    await mon.locator('.line', { hasText: '90 3C 64' }).first().waitFor();

    await page.locator('[data-action="pause"]').click();
    await probe('POST', '/surface/send', { bytes: [0xb0, 7, 99] });
    await waitFor(async () => (await apiGet('/api/events')).some((e) => e.bytes[0] === 0xb0 && e.bytes[2] === 99), 'the service to have the message');
    assert.equal(await mon.locator('.line', { hasText: 'CC 7 = 99' }).count(), 0, 'paused: not shown');
    await page.locator('[data-action="pause"]').click();
    await mon.locator('.line', { hasText: 'CC 7 = 99' }).first().waitFor();

    const option = page.locator('#monitor-port option', { hasText: SURFACE }).first();
    await page.locator('#monitor-port').selectOption(await option.getAttribute('value'));
    await mon.locator('.line', { hasText: 'CC 7 = 99' }).first().waitFor();
    assert.equal(await mon.locator('.line.out').count(), 0, 'only what the port sent');
    await shot(page, 'monitor-filtered');
    await page.locator('[data-action="clear"]').click();
    await waitFor(async () => (await mon.locator('.line').count()) === 0, 'the list cleared');
  });

  test('test panel: LEDs, faders, displays, meters, colours, MCU commands and re-initialising reach the surface', async () => {
    await view(page, 'test');
    await page.locator('#test-state .badge.ok', { hasText: 'surface found' }).waitFor();
    let from = await surfaceCount();
    await page.locator('[data-led="16"]').click();
    await surfaceGot(from, (x) => x === '90 10 7F', 'the MUTE 1 LED');
    await page.locator('[data-led="16"][aria-pressed="true"]').waitFor();

    from = await surfaceCount();
    await page.locator('[data-fader-ch="2"]').fill('16383');
    await page.locator('[data-fader-ch="2"]').dispatchEvent('change');
    await surfaceGot(from, (x) => x === 'E2 7F 7F', 'strip 3 fader at the top');

    from = await surfaceCount();
    await page.locator('form[data-form="display"] [name="line"]').selectOption('3');
    await page.locator('form[data-form="display"] [name="text"]').fill('HELLO DESK');
    await page.locator('form[data-form="display"] button').click();
    await surfaceGot(from, (x) => x.startsWith('F0') && x.includes(ascii('HELLO DESK')), 'the display text');
    await page.locator('[data-lcd]', { hasText: 'HELLO DESK' }).waitFor();

    from = await surfaceCount();
    await page.locator('[data-meter-ch="0"]').fill('12');
    await page.locator('[data-meter-ch="0"]').dispatchEvent('change');
    await surfaceGot(from, (x) => x.startsWith('D0'), 'a meter level');

    from = await surfaceCount();
    await page.locator('[data-action="colors"]').click();
    await surfaceGot(from, (x) => x.startsWith('F0') && x.includes('7F 00 00'), 'the strip colours');

    from = await surfaceCount();
    await page.locator('form[data-form="mcu"] [name="cmd"]').selectOption('version');
    await page.locator('form[data-form="mcu"] button').click();
    await expectResult(page.locator('main'), 'ok', 'Sent version');
    await surfaceGot(from, (x) => x.startsWith('F0'), 'the version request');

    from = await surfaceCount();
    await page.locator('[data-action="init"]').click();
    await expectResult(page.locator('main'), 'ok', 'Surface re-initialised');
    await surfaceGot(from, () => true, 'the initialisation');
    await page.locator('[data-action="reinit-all"]').click();
    await expectResult(page.locator('main'), 'ok', 'Mapped surfaces re-initialised');
    await shot(page, 'test-detail');
  });

  test('control API: port, token and enabled state, with the warning when open without a token', async () => {
    await view(page, 'settings');
    const form = page.locator('form[data-form="wsapi"]');
    // Typed into only once the stored settings are drawn, or they would overwrite it.
    const drawn = (port) => waitFor(async () => (await form.locator('[name="port"]').inputValue()) === port, 'the stored settings in the form');
    await drawn('9255');
    await form.locator('[name="enabled"]').check();
    await form.locator('[name="port"]').fill('9160');
    await form.locator('[name="token"]').fill('');
    await form.locator('button[type="submit"]').click();
    // The answer, not the state drawn before it: the listener moves while the request runs.
    await expectResult(form.locator('..'), 'ok', 'the control API is running');
    await page.locator('#wsapi-warning:not(.hidden)').waitFor();
    await page.locator('#wsapi-running', { hasText: 'running' }).waitFor();
    assert.deepEqual(await apiGet('/api/wsapi'), { enabled: true, port: 9160, running: true, token: '' });
    // A plain request is no WebSocket upgrade: the control API on its new port refuses it.
    assert.equal((await fetch('http://127.0.0.1:9160/')).status, 400);
    await shot(page, 'settings-open-api');
    // The overview puts it among the problems.
    await view(page, 'overview');
    await page.locator('section.problems:not(.hidden) a[href="#settings"]').waitFor();
    await shot(page, 'overview-problems');
    await view(page, 'settings');
    await drawn('9160');

    await form.locator('[name="token"]').fill('desk-token');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'ok', 'the control API is running');
    await page.locator('#wsapi-warning.hidden').waitFor({ state: 'attached' });
    assert.equal((await apiGet('/api/wsapi')).token, 'desk-token');

    await form.locator('[name="port"]').fill('80');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'bad', en['svc.portRange']);
    assert.equal((await apiGet('/api/wsapi')).port, 9160, 'nothing stored');
  });

  test('number fields refuse letters and empty values instead of sending 0', async () => {
    await view(page, 'settings');
    const form = page.locator('form[data-form="wsapi"]');
    await waitFor(async () => (await form.locator('[name="port"]').inputValue()) !== '', 'the stored settings in the form');
    const stored = await apiGet('/api/wsapi');
    await form.locator('[name="port"]').fill('');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'bad', 'Port: enter a whole number.');
    assert.deepEqual(await apiGet('/api/wsapi'), stored, 'nothing stored');

    await view(page, 'test');
    const mode = page.locator('form[data-form="mcu"] [name="mode"]');
    await page.locator('form[data-form="mcu"] [name="cmd"]').selectOption('version');
    // What a number field does with letters: it holds no number at all, and the form is
    // refused at the field by the page's own words, without a request.
    const sentBefore = await surfaceCount();
    await mode.pressSequentially('4e');
    await page.locator('form[data-form="mcu"] button').click();
    const mcuLine = page.locator('section.panel', { has: page.locator('form[data-form="mcu"]') }).locator('.result').first();
    assert.equal(await mode.evaluate((el) => el.validity.badInput && el.getAttribute('aria-invalid') === 'true' && document.activeElement === el), true);
    assert.deepEqual([await mcuLine.getAttribute('class'), await mcuLine.textContent()], ['result bad', 'Meter mode: enter a whole number.']);
    // Only what this form sends counts: the version request or a meter mode. The surface gets
    // other messages meanwhile (the mapping's own state), which say nothing about the form.
    const fromForm = (hex) => hex.startsWith('F0 00 00 66 14 13') || hex.startsWith('F0 00 00 66 14 20');
    assert.deepEqual((await probe('GET', '/surface/received')).slice(sentBefore).filter(fromForm), [], 'nothing of the form went to the surface');
    const from = await surfaceCount();
    await mode.fill('2');
    await page.locator('form[data-form="mcu"] button').click();
    await expectResult(page.locator('main'), 'ok', 'Sent version');
    await surfaceGot(from, (x) => x.startsWith('F0'), 'the version request');
    await mode.fill('');
  });

  test('password: set and clear the UI password', async () => {
    await view(page, 'settings');
    const form = page.locator('form[data-form="password"]');
    await form.locator('[name="new-password"]').fill('desk 7');
    await form.locator('[name="repeat-password"]').fill('desk 8');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'bad', 'differ');
    await form.locator('[name="repeat-password"]').fill('desk 7');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'ok', 'Password set');
    assert.equal((await apiGet('/api/me')).loginRequired, true);
    // Changed: the new password logs in, the old one no longer does.
    await form.locator('[name="new-password"]').fill('desk 9');
    await form.locator('[name="repeat-password"]').fill('desk 9');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'ok', 'Password set');
    assert.equal((await api('POST', '/api/login', { password: 'desk 7' })).status, 401);
    assert.equal((await api('POST', '/api/login', { password: 'desk 9' })).status, 200);
    await form.locator('[data-action="clear-password"]').click();
    await expectResult(form.locator('..'), 'ok', 'Password cleared');
    assert.equal((await apiGet('/api/me')).loginRequired, false);
  });

  test('update: the check and the run show their progress and errors', async () => {
    // Its own requests, where page.route sees them.
    const p = await newPage();
    await withoutSharedWorker(p);
    await view(p, 'settings');
    const panel = p.locator('section', { has: p.locator('#st-up') });
    await panel.locator('[data-action="update-check"]').click();
    // The update host's name does not resolve here: said in words, not as curl's exit code.
    await expectResult(panel, 'bad', 'the update server cannot be found');

    // The manifest server is out of reach here: the browser is told an update exists,
    // and the service itself refuses the run because it cannot confirm it.
    await p.route('**/api/update/check', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ available: true, current: '35.0924', latest: '36.0101', url: 'https://updates.example/q.dmg', sha256: 'ab'.repeat(32), error: '' }) }));
    await panel.locator('[data-action="update-check"]').click();
    await expectResult(panel, 'ok', 'Version 36.0101 is available');
    await panel.locator('[data-action="update-run"]').click();
    await expectResult(panel, 'bad', 'cannot confirm the update against the manifest');
    await p.close();
  });

  test('feedback reaches the mail server', async () => {
    await view(page, 'settings');
    const form = page.locator('form[data-form="feedback"]');
    await form.locator('[name="displayName"]').fill('Desk 2');
    await form.locator('[name="fromEmail"]').fill('desk2@studio.test');
    await form.locator('[name="subject"]').fill('Fader 3 sticks');
    await form.locator('[name="message"]').fill('Strip 3 <b>jumps</b> after a preset load.');
    await form.locator('button[type="submit"]').click();
    await expectResult(form.locator('..'), 'ok', 'Feedback sent');
    const mails = await waitFor(async () => (await probe('GET', '/smtp/mails')).length && probe('GET', '/smtp/mails'), 'the mail');
    assert.ok(mails.at(-1).includes('Fader 3 sticks'));
    assert.ok(mails.at(-1).includes('&lt;b&gt;jumps&lt;/b&gt;'), 'the text is sent as text, not markup');
  });

  test('feedback refused because mail is not set up says where to set it up, in every language', async () => {
    await probe('POST', '/service/restart', { feedbackMail: false });
    try {
      await view(page, 'settings');
      await page.locator('#link[data-state="live"]').waitFor({ timeout: 20000 });
      for (const lang of LANGS) {
        // Choosing a language redraws the view once the service has stored it; choosing
        // the one shown would redraw it later, under the test's hands.
        const select = page.locator('select[name="lang"]');
        if ((await select.inputValue()) !== lang) await select.selectOption(lang);
        await page.locator('html[lang="' + lang + '"]').waitFor();
        const form = page.locator('form[data-form="feedback"]');
        await form.locator('[name="message"]').fill('Meters freeze after a preset load.');
        await form.locator('button[type="submit"]').click();
        // The service's refusal in the page's language, and the hint beside it says what to set where.
        const result = form.locator('..').locator('.result');
        await waitFor(async () => !/busy/.test(await result.getAttribute('class')), `the ${lang} feedback result`);
        const said = { en, ...TRANSLATIONS }[lang]['svc.feedbackOff'];
        assert.deepEqual([await result.getAttribute('class'), await result.textContent()], ['result bad', said], lang);
        const hint = page.locator('#feedback-setup');
        await hint.waitFor();
        const text = await hint.textContent();
        for (const part of ['[feedback]', 'quorvanta-midi.cfg', '/Library/Application Support/Kestrelund/Quorvanta/MIDI'])
          assert.ok(text.includes(part), `${lang} hint names ${part}: ${text}`);
        if (lang === 'en') await shot(page, 'settings-feedback-not-set-up');
        const href = await hint.locator('a').getAttribute('href');
        assert.equal(href, `/manual/user_manual_${lang}.html#feedback`);
        const manual = await (await page.request.get(href)).text();
        assert.match(manual, /<h2 id="feedback">[^]*?\[feedback\][^]*?quorvanta-midi\.cfg/, `the ${lang} manual explains the section`);
      }
      assert.equal((await probe('GET', '/smtp/mails')).filter((m) => m.includes('Meters freeze')).length, 0, 'no mail went out');
    } finally {
      await page.locator('select[name="lang"]').selectOption('en').catch(() => {});
      await probe('POST', '/service/restart', { feedbackMail: true });
    }
    await page.locator('#link[data-state="live"]').waitFor({ timeout: 20000 });
    await page.locator('#core-dots a[data-core="c1"] .dot.ok').waitFor({ timeout: 20000 });
  });

  test('preferences: language and theme are kept by the service, the last view by each browser', async () => {
    await view(page, 'settings');
    await page.locator('select[name="lang"]').selectOption('de');
    await page.locator('nav.tabs a[data-view="overview"]', { hasText: 'Übersicht' }).waitFor();
    await page.locator('select[name="theme"]').selectOption('light');
    await waitFor(async () => (await page.locator('html').getAttribute('data-theme')) === 'light', 'the light theme');
    const ui = (await apiGet('/api/settings')).ui;
    assert.equal(ui.lang, 'de');
    assert.equal(ui.theme, 'light');
    await shot(page, 'settings-de-light');
    // This browser opens again where it left off.
    await page.goto(`${BASE}/`);
    await page.locator('nav.tabs a[data-view="settings"][aria-current="page"]').waitFor();
    assert.equal((await apiGet('/api/settings')).ui.lastTab, undefined, 'the last view is not the service\'s');

    // Another browser keeps the language and theme, and opens on its own last view (none yet).
    const other = await newPage(SIZES[1]);
    await other.goto(`${BASE}/`);
    await other.locator('nav.tabs a[data-view="overview"][aria-current="page"]', { hasText: 'Übersicht' }).waitFor();
    await view(other, 'settings');
    assert.equal(await other.locator('html').getAttribute('data-theme'), 'light');
    // The longer German words keep the top bar on one line and the page within its width.
    assert.ok((await other.locator('#topbar').boundingBox()).height < 70, 'the German top bar keeps one line at 1024 px');
    assert.ok(await other.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the German page fits 1024 px');
    await shot(other, 'settings-de-light');
    await other.close();
    await page.locator('select[name="lang"]').selectOption('en');
    await page.locator('nav.tabs a[data-view="overview"]', { hasText: 'Overview' }).waitFor();
    await page.locator('select[name="theme"]').selectOption('dark');
    await waitFor(async () => (await apiGet('/api/settings')).ui.theme === 'dark', 'the dark theme stored');
  });

  test('six more DHD cores all show a true state within 15 s, the top bar folds them into one line, and those in trouble need attention', async () => {
    const ids = [1, 2, 3, 4, 5, 6].map((n) => `desk${n}`);
    // Hosts nothing listens on, and one no name service knows.
    const hostOf = (n) => (n === 6 ? 'desk-six.invalid:80' : `127.0.0.1:${n}`);
    for (const [i, id] of ids.entries()) assert.equal((await api('POST', '/api/cores', { id, label: `Desk ${i + 1}`, host: hostOf(i + 1), connMode: 'dhd', type: 'dhd', sortOrder: 10 + i })).status, 200);
    const p = await newPage(SIZES[1]);
    try {
      const t0 = Date.now();
      await p.goto(`${BASE}/#overview`);
      for (const [i, id] of ids.entries())
        await p.locator(`main tr[data-core="${id}"] [data-health="reconnecting"]`, { hasText: i === 5 ? 'host not found' : 'connection refused' }).waitFor({ timeout: Math.max(1, 15000 - (Date.now() - t0)) });
      console.log(`# six unreachable DHD cores shown with their cause after ${Date.now() - t0} ms`);
      await p.locator('main tr[data-core="c1"] [data-health="connected"]').waitFor();
      for (const id of ids) await p.locator(`section.problems li[data-core="${id}"]`).waitFor();
      // Not one "not connected" where the state is only unknown.
      assert.equal(await p.locator('main [data-health="offline"]').count(), 0);
      // One line of top bar at 1024 px: the dots folded into a count with a menu.
      const bar = await p.locator('#topbar').boundingBox();
      assert.ok(bar.height < 70, `the top bar keeps one line (${bar.height}px)`);
      await p.locator('#core-dots summary', { hasText: '8 console cores' }).click();
      await p.locator('#core-dots .menu a[data-core="desk3"] .dot.bad').waitFor();
      await shot(p, 'overview-eight-cores-menu');
      await p.locator('#core-dots .menu a[data-core="desk3"]').click();
      await p.locator('main [data-core="desk3"] [data-health="reconnecting"]', { hasText: 'connection refused' }).waitFor();

      // A tab that leaves the mixer of a console it follows only for it releases it.
      const q = await newPage(SIZES[1]);
      await withoutSharedWorker(q);
      let followed = 'no';
      q.on('request', (r) => {
        const what = new URL(r.url()).pathname.match(/^\/api\/live\/(follow|release)$/)?.[1];
        if (what && JSON.parse(r.postData() || '{}').core === 'desk6') followed = what;
      });
      await q.goto(`${BASE}/#mixer/desk6`);
      await waitFor(() => followed === 'follow', 'the mixer to follow its console');
      await view(q, 'matrix');
      await waitFor(() => followed === 'release', 'the tab to release the console once it left the mixer');
      await q.close();
    } finally {
      await p.close();
      for (const id of ids) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('a skip link leads from the top of the page to its content', async () => {
    const p = await newPage(SIZES[1]);
    await p.goto(`${BASE}/#consoles`);
    await p.locator('#link[data-state="live"]').waitFor();
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement?.textContent), 'Skip to content');
    await p.keyboard.press('Enter');
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'main');
    await p.close();
  });

  test('every view at both sizes: screenshots, no overflow, keyboard reachable', async () => {
    for (const size of SIZES) {
      const p = await newPage(size);
      await p.goto(`${BASE}/#overview`);
      await p.locator('#link[data-state="live"]').waitFor();
      for (const name of VIEWS) {
        await view(p, name);
        await p.locator('main h1').first().waitFor();
        if (name === 'mixer') await p.locator('[data-strip]').first().waitFor();
        if (name === 'consoles') await p.locator('main [data-core="c1"] [data-health="connected"]').waitFor();
        if (name === 'overview') await p.locator('tr', { hasText: 'Studio B' }).locator('[data-health="connected"]').waitFor();
        const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} at ${size.join('x')} fits the width (${overflow}px over)`);
        await shot(p, name);
        // The light theme too, where the lit buttons and the ON AIR mark keep 4.5:1.
        await p.evaluate(() => (document.documentElement.dataset.theme = 'light'));
        if (name === 'mixer') {
          for (const sel of ['[data-action="on"][aria-pressed="true"]', '.strip.onair .air']) {
            const ratio = await p.locator(sel).first().evaluate(contrastOf);
            assert.ok(ratio >= 4.5, `${sel} contrast in the light theme: ${ratio.toFixed(2)}`);
          }
        }
        await shot(p, `${name}-light`);
        await p.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
      }
      // The tabs are reachable by keyboard and the focus is visible.
      await p.locator('body').focus();
      await p.keyboard.press('Tab');
      let reached = false;
      for (let i = 0; i < 40 && !reached; i++) {
        reached = await p.evaluate(() => document.activeElement?.dataset?.view === 'matrix');
        if (!reached) await p.keyboard.press('Tab');
      }
      assert.ok(reached, 'the Matrix tab is reached with Tab');
      await p.keyboard.press('Enter');
      await p.locator('nav.tabs a[data-view="matrix"][aria-current="page"]').waitFor();
      await p.close();
    }
  });

  test('four tabs of one browser share its connections: every action in every tab is done within a second', async () => {
    // Three DHD consoles and the Ember+ provider: four streams, which no longer take
    // every connection the browser has for each tab.
    const more = await probe('GET', '/dhd/more');
    const ids = more.map((_, i) => `desk${i + 2}`);
    for (const [i, host] of more.entries()) assert.equal((await api('POST', '/api/cores', { id: ids[i], label: `Desk ${i + 2}`, host, connMode: 'dhd', type: 'dhd', sortOrder: 3 + i })).status, 200);
    const context = await browser.newContext({ baseURL: BASE });
    try {
      const tabs = {};
      for (const name of ['mixer/c1', 'mixer/e1', 'matrix', 'surfaces']) {
        tabs[name] = await newPage(SIZES[0], { context });
        await tabs[name].goto(`${BASE}/#${name}`);
      }
      for (const p of Object.values(tabs)) {
        await p.locator('#link[data-state="live"]').waitFor();
        for (const id of ['c1', 'e1', ...ids]) await p.locator(`#core-dots [data-core="${id}"][data-health="connected"]`).waitFor({ state: 'attached', timeout: 20000 });
      }
      const mixer = tabs['mixer/c1'];
      const ember = tabs['mixer/e1'];
      const fader = mixer.locator('[data-strip="1"] .fader');
      await mixer.locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor();
      await ember.locator('[data-strip="0"] .db', { hasText: /\d/ }).waitFor();
      const card = tabs.surfaces.locator('[data-device]', { hasText: SURFACE }).first();
      await card.waitFor();
      const levels = () => probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent('/audio/mixers/0/faders/1/fader')}`);
      // Each tab is brought to the front before it is used, as a user switches to it.
      for (let round = 0; round < 2; round++) {
        await mixer.bringToFront();
        await clearResults(mixer);
        const start = Number(await fader.getAttribute('aria-valuenow'));
        const want = Math.round((start + 0.5) * 10) / 10;
        await fader.focus();
        await within(1000, 'a fader step at the console and confirmed', async () => {
          await mixer.keyboard.press('ArrowUp');
          await waitFor(async () => (await levels()).at(-1) === want, 'the step at the console', 5000);
          await mixer.locator('[data-strip="1"] .result.ok', { hasText: want.toFixed(1).replace('-', '−') }).waitFor({ timeout: 5000 });
        });

        await ember.bringToFront();
        await clearResults(ember);
        const on = ember.locator('[data-strip="0"] [data-action="on"]');
        const pressed = await on.getAttribute('aria-pressed');
        await within(1000, 'an Ember+ ON confirmed by the provider', async () => {
          await on.click();
          await ember.locator('[data-strip="0"] .result.ok').waitFor({ timeout: 5000 });
        });
        assert.notEqual(await on.getAttribute('aria-pressed'), pressed);

        await tabs.matrix.bringToFront();
        await clearResults(tabs.matrix);
        const star = tabs.matrix.locator('[data-star="e1|3"]');
        const starred = await star.getAttribute('aria-pressed');
        await within(1000, 'a favourite saved', async () => {
          await star.click();
          await tabs.matrix.locator('main .result.ok').waitFor({ timeout: 5000 });
        });
        assert.notEqual(await tabs.matrix.locator('[data-star="e1|3"]').getAttribute('aria-pressed'), starred);

        await tabs.surfaces.bringToFront();
        await clearResults(tabs.surfaces);
        const echo = card.locator('[data-opt="motorFaderEcho"]');
        const checked = await echo.isChecked();
        await within(1000, 'a surface option saved', async () => {
          await echo.setChecked(!checked);
          await card.locator('.result.ok').waitFor({ timeout: 5000 });
        });
        assert.equal(!!(await apiGet('/api/devices')).usb.find((d) => d.name === SURFACE).motorFaderEcho, !checked);
      }
      for (const p of Object.values(tabs)) assert.equal(await p.locator('#link').getAttribute('data-state'), 'live');
      await shot(mixer, 'four-tabs-mixer');
      await shot(tabs.matrix, 'four-tabs-matrix');
    } finally {
      await context.close();
      for (const id of ids) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('a fader move and an ON to a console that is down show why nothing was done, never a ✓', async () => {
    await view(page, 'mixer/c1');
    const strip = page.locator('[data-strip="1"]');
    await strip.locator('.db', { hasText: /\d/ }).waitFor();
    const sets = async () => (await probe('GET', '/dhd/sets')).length;
    await probe('POST', '/dhd/outage', { down: true });
    try {
      await page.locator('#strips.stale').waitFor({ timeout: 15000 });
      const before = await sets();
      await strip.locator('.fader').focus();
      await page.keyboard.press('ArrowUp');
      await strip.locator('.result.bad', { hasText: 'Nothing sent: the console is not connected now.' }).waitFor();
      await clearResults(page);
      await strip.locator('[data-action="on"]').click();
      await strip.locator('.result.bad', { hasText: 'Nothing sent: the console is not connected now.' }).waitFor();
      await shot(page, 'mixer-console-down-nothing-sent');
      assert.equal(await page.locator('.strip .result.ok').count(), 0, 'no ✓');
      assert.equal(await sets(), before, 'nothing reached the console');
    } finally {
      await probe('POST', '/dhd/outage', { down: false });
    }
    await page.locator('#strips:not(.stale)').waitFor({ timeout: 20000 });
    // Its cause gone, the failure text goes too.
    await strip.locator('.result.bad').waitFor({ state: 'detached' });
  });

  test('the mixer shows a ✓ only once the console shows the change, and sends nothing for a level it has not received', async () => {
    // Without a shared worker the page's own requests pass page.route: the service is made
    // to answer as a console that is down does, or to take a command the console never shows.
    const p = await newPage();
    await withoutSharedWorker(p);
    const sent = [];
    await p.route('**/api/dhd/c1/fader', (route) => (sent.push('fader'), route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"console not reachable"}' })));
    await p.route('**/api/dhd/c1/on', (route) => (sent.push('on'), route.fulfill({ contentType: 'application/json', body: '{"ok":true}' })));
    await p.goto(`${BASE}/#mixer/c1`);
    const strip = p.locator('[data-strip="2"]');
    await strip.locator('.db', { hasText: /\d/ }).waitFor();
    await p.locator('.mixer-head [data-health="connected"]').waitFor();
    await strip.locator('.fader').focus();
    await p.keyboard.press('ArrowUp');
    await strip.locator('.result.bad', { hasText: 'console not reachable' }).waitFor();
    await strip.locator('[data-action="on"]').click();
    await strip.locator('.result.busy', { hasText: 'waiting for the console' }).waitFor();
    await strip.locator('.result.bad', { hasText: 'the console has not confirmed' }).waitFor();
    assert.deepEqual(sent, ['fader', 'on']);
    assert.equal(await p.locator('.strip .result.ok').count(), 0, 'no ✓');
    await shot(p, 'mixer-not-confirmed');
    await p.close();

    // The core's lines held back (its follow never answered): the strips come from the
    // listing, without levels.
    const q = await newPage();
    await withoutSharedWorker(q);
    await q.route('**/api/live/follow', (route) => (JSON.parse(route.request().postData() || '{}').core === 'c1' ? undefined : route.continue()));
    await q.route('**/api/dhd/c1/fader', (route) => (sent.push('held fader'), route.continue()));
    await q.goto(`${BASE}/#mixer/c1`);
    const fader = q.locator('[data-strip="1"] .fader');
    await fader.waitFor();
    await q.locator('[data-strip="1"] .db', { hasText: '–' }).waitFor();
    await fader.focus();
    await q.keyboard.press('PageUp');
    await q.locator('[data-strip="1"] .result.bad', { hasText: 'Nothing sent: the console has not reported this control yet.' }).waitFor();
    assert.equal(await q.locator('[data-strip="1"] .db').textContent(), '–');
    assert.equal(await fader.getAttribute('aria-valuenow'), null);
    // Nor a switch whose state has not come.
    const on = q.locator('[data-strip="2"] [data-action="on"]');
    const onSets = async () => (await probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent('/audio/mixers/0/faders/2/on')}`)).length;
    const onBefore = await onSets();
    await on.and(q.locator('.unknown')).waitFor();
    await on.click();
    await q.locator('[data-strip="2"] .result.bad', { hasText: 'Nothing sent: the console has not reported this control yet.' }).waitFor();
    assert.deepEqual(sent, ['fader', 'on'], 'no level was sent');
    assert.equal(await onSets(), onBefore, 'no switch reached the console');
    await shot(q, 'mixer-level-not-known');
    await q.close();
  });

  test('a request that waits says so where the user acted and in the top bar; while requests fail the state is unknown; a lost peer shows as lost', async () => {
    const p = await newPage();
    await withoutSharedWorker(p);
    await p.goto(`${BASE}/#matrix`);
    await p.locator('#link[data-state="live"]').waitFor();
    const star = p.locator('[data-star="c1|2"]');
    const starred = await star.getAttribute('aria-pressed');
    let release;
    const held = new Promise((r) => (release = r));
    await p.route('**/api/matrix/favorite', async (route) => (await held, route.continue()));
    await star.click();
    await p.locator('main .result.busy', { hasText: 'waiting for the service (1 s)' }).waitFor();
    await p.locator('#link[data-state="waiting"]', { hasText: 'Waiting for the service' }).waitFor();
    await shot(p, 'request-waiting');
    release();
    await p.locator('main .result.ok').waitFor();
    await p.locator('#link[data-state="live"]').waitFor();
    await p.locator(`[data-star="c1|2"][aria-pressed="${starred === 'true' ? 'false' : 'true'}"]`).waitFor();
    await p.unroute('**/api/matrix/favorite');
    await star.click();
    await p.locator(`[data-star="c1|2"][aria-pressed="${starred}"]`).waitFor();

    await probe('POST', '/rtp/connect');
    await view(p, 'overview');
    const peer = p.locator('[data-peer="Playout PC"]');
    await peer.locator('[data-status="connected"]').waitFor({ timeout: 20000 });
    await p.locator(`tr`, { hasText: SURFACE }).locator('.badge.ok').waitFor();
    // Every request fails; the streams already open stay.
    await p.route('**/api/**', (route) => route.abort('connectionreset'));
    await p.locator('#link[data-state="failing"]', { hasText: 'Service not reached' }).waitFor({ timeout: 15000 });
    await peer.locator('[data-status="unknown"]').waitFor();
    await p.locator('tr', { hasText: SURFACE }).locator('.badge.unknown').waitFor();
    await p.locator('main tr[data-core="c1"] [data-health="unknown"]').waitFor();
    await shot(p, 'overview-requests-failing');
    await p.unroute('**/api/**');
    await p.locator('#link[data-state="live"]').waitFor({ timeout: 15000 });
    await peer.locator('[data-status="connected"]').waitFor();

    // The peer's session ended elsewhere, not from this page: lost, not gone without a word.
    const entry = (await apiGet('/api/devices')).usb.find((d) => d.name === 'Playout PC');
    assert.equal((await api('POST', '/api/rtp/disconnect', { portIndex: entry.portIn })).status, 200);
    await peer.locator('[data-status="lost"]', { hasText: 'lost' }).waitFor({ timeout: 15000 });
    await shot(p, 'overview-peer-lost');
    await p.close();
  });

  test('the top bar shows the stream going down and coming back when the service restarts', async () => {
    await view(page, 'overview');
    await page.locator('#link[data-state="live"]').waitFor();
    await page.locator('main tr[data-core="c1"] [data-health="connected"]').waitFor();
    const restart = probe('POST', '/service/restart');
    await page.locator('#link:not([data-state="live"])').waitFor({ timeout: 20000 });
    // From the moment the link is down nothing about a core looks live.
    const looks = await page.evaluate(() => ({
      link: document.querySelector('#link').dataset.state,
      dots: [...document.querySelectorAll('#core-dots [data-core]')].map((a) => `${a.dataset.core}:${a.dataset.health}:${a.querySelector('.dot').className}`),
      states: [...document.querySelectorAll('main tr[data-core] [data-health]')].map((b) => b.dataset.health),
    }));
    assert.deepEqual(looks, { link: 'reconnecting', dots: ['c1:unknown:dot unknown', 'e1:unknown:dot unknown'], states: ['unknown', 'unknown'] });
    await shot(page, 'overview-service-lost');
    await restart;
    await page.locator('#link[data-state="live"]').waitFor({ timeout: 20000 });
    await page.locator('#core-dots a[data-core="c1"] .dot.ok').waitFor({ timeout: 20000 });
  });
}

// ---- everyone can read and reach it: contrast, zoom, phones, keyboard ----
if (GROUP === 'access') {
  const AXE = readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  // What axe-core calls serious or critical on the page as it is now.
  async function axeFindings(page, what) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
    const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}) ×${v.nodes.length}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`));
    return violations.map((v) => `${what}: ${v}`);
  }
  // The contrast of a control's edge against what lies around it (WCAG 1.4.11).
  const edgeContrast = (el) => {
    const rgb = (text) => text.match(/[\d.]+/g).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const opaque = (node) => {
      while (node && (getComputedStyle(node).backgroundColor === 'transparent' || rgb(getComputedStyle(node).backgroundColor)[3] === 0)) node = node.parentElement;
      return node ? getComputedStyle(node).backgroundColor : 'rgb(255,255,255)';
    };
    const a = lum(rgb(getComputedStyle(el).borderTopColor));
    const b = lum(rgb(opaque(el.parentElement)));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const CONTROLS = ['main button:not(.star):not(.primary)', 'main input:not([type="checkbox"]):not([type="range"]):not([type="color"])', 'main select', '.matrix td button', '.fader'];
  async function weakEdges(page, what) {
    const found = [];
    for (const sel of CONTROLS) {
      const ratios = await page.locator(sel).evaluateAll((els, fn) => els.filter((e) => e.offsetParent).map((e) => new Function(`return (${fn})`)()(e)), edgeContrast.toString());
      const weak = ratios.filter((r) => r < 3);
      if (weak.length) found.push(`${what}: ${sel} ×${weak.length} at ${Math.min(...weak).toFixed(2)}:1`);
    }
    return found;
  }
  async function openView(page, name) {
    await view(page, name);
    await page.locator('main h1').first().waitFor();
    if (name === 'mixer') await page.locator('[data-strip]').first().waitFor();
    if (name === 'matrix') await page.locator('.matrix td button').first().waitFor();
  }

  test('axe finds nothing serious in any view and every control keeps its edge, in both themes, live and last known', async () => {
    const page = await newPage(SIZES[0]);
    await page.goto(`${BASE}/#overview`);
    await page.locator('#link[data-state="live"]').waitFor();
    const found = [];
    for (const state of ['live', 'last known']) {
      if (state === 'last known') {
        await probe('POST', '/dhd/outage', { down: true });
        await probe('POST', '/ember/outage', { down: true });
        await page.locator('#core-dots a[data-core="c1"] .dot.bad').waitFor({ timeout: 20000 });
      }
      try {
        for (const theme of ['dark', 'light']) {
          for (const name of [...VIEWS, 'mixer/e1']) {
            await openView(page, name);
            if (state === 'last known' && name.startsWith('mixer')) await page.locator('#strips.stale').waitFor({ timeout: 20000 });
            await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
            const what = `${name}, ${theme}, ${state}`;
            found.push(...(await axeFindings(page, what)), ...(await weakEdges(page, what)));
          }
          await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
        }
        await shot(page, 'access-mixer-last-known');
      } finally {
        if (state === 'last known') {
          await probe('POST', '/dhd/outage', { down: false });
          await probe('POST', '/ember/outage', { down: false });
        }
      }
    }
    assert.deepEqual(found, []);
    await page.close();
  });

  test('a keyboard user goes past the matrix grid to the presets and back in a few keys', async () => {
    const page = await newPage(SIZES[0]);
    await view(page, 'matrix');
    await page.locator('.matrix td button').first().waitFor();
    await page.locator('[data-action="clear-all"]').focus();
    const keys = async (key, done) => {
      for (let n = 1; n <= 6; n++) {
        await page.keyboard.press(key);
        if (await page.evaluate(done)) return n;
      }
      return Infinity;
    };
    // Tab to the link, Enter: the presets' heading; one Tab on, the preset's name field.
    const toLink = await keys('Tab', () => document.activeElement?.classList.contains('skip-inline'));
    assert.ok(toLink <= 2, `the skip link ${toLink} Tab(s) after the last button above the grid`);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'pr-title');
    // And back: Shift+Tab reaches the link after the grid, which leads above it.
    const back = await keys('Shift+Tab', () => document.activeElement?.classList.contains('skip-inline'));
    assert.ok(back <= 3, `the way back ${back} Shift+Tab(s) from the presets`);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.type), 'search');
    await page.close();
  });

  test('on a phone the presets keep their names whole in French, Italian and Dutch', async () => {
    const names = ['Morgensendung', 'Nachtprogramm', 'Abendnachrichten'];
    for (const name of names) assert.equal((await api('POST', '/api/mapper-presets', { name })).status, 200);
    try {
      for (const locale of ['fr-FR', 'it-IT', 'nl-NL']) {
        const page = await newPage([390, 844], { hasTouch: true, isMobile: true, locale });
        await view(page, 'matrix');
        await page.locator('#presets tr[data-preset]').first().waitFor();
        const shown = await page.locator('#presets td.name .cut').evaluateAll((els) => els.map((el) => ({
          text: el.textContent, whole: el.scrollWidth <= el.clientWidth + 1 && el.getBoundingClientRect().right <= innerWidth,
        })));
        assert.deepEqual(shown.filter((n) => !n.whole), [], `${locale}: names cut`);
        assert.deepEqual(shown.map((n) => n.text).sort(), [...names].sort());
        const fits = await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth);
        assert.ok(fits, `${locale}: the page fits the phone`);
        await page.locator('#presets').scrollIntoViewIfNeeded();
        await shot(page, `presets-phone-${locale}`);
        await page.close();
      }
    } finally {
      for (const name of names) await api('DELETE', `/api/mapper-presets/${name}`);
    }
  });

  test('at 200 % zoom and on a phone the top bar stays in view at the end of long views, and a strip fits the window', async () => {
    for (const [size, options, what] of [[[640, 400], { deviceScaleFactor: 2 }, '200 %'], [[390, 844], { hasTouch: true, isMobile: true }, 'phone']]) {
      const page = await newPage(size, options);
      const far = [];
      for (const name of ['overview', 'matrix', 'settings', 'test']) {
        await view(page, name);
        await page.locator('main h1').first().waitFor();
        await page.waitForTimeout(300); // the view's first data drawn
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        const bar = await page.evaluate(() => ['#link', '#core-dots', '#who'].map((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { sel, seen: r.height > 0 && r.top >= 0 && r.bottom <= innerHeight };
        }));
        for (const b of bar) if (!b.seen) far.push(`${what} ${name}: ${b.sel} out of view`);
      }
      await view(page, 'mixer/c1');
      const strip = await page.locator('[data-strip]').first().evaluate((el) => ({ height: el.getBoundingClientRect().height, window: innerHeight }));
      assert.ok(strip.height <= strip.window, `${what}: a strip ${strip.height} px tall in a window of ${strip.window} px`);
      await shot(page, `mixer-${what === 'phone' ? 'phone' : 'zoom-200'}`);
      assert.deepEqual(far, []);
      await page.close();
    }
  });
}

// ---- another machine: the login ----
// ---- the studio machine: console commands from several tabs and consoles, and the start ----
if (GROUP === 'commands') {
  test('a slow console gets the last level of a drag within one answer of the release and nothing after it; another console is not held up; a tab closed mid-drag loses nothing', async () => {
    // Console 0 of the extra ones answers each request 0.4 s late, as over a busy link.
    const more = await probe('GET', '/dhd/more');
    const cores = [['slow', 0], ['fast', 1]];
    for (const [id, i] of cores) assert.equal((await api('POST', '/api/cores', { id, label: `Desk ${id}`, host: more[i], connMode: 'dhd', type: 'dhd', sortOrder: 3 + i })).status, 200);
    await probe('POST', '/dhd/delay', { index: 0, ms: 400 });
    const context = await browser.newContext({ baseURL: BASE });
    try {
      const tabs = {};
      for (const [id] of cores) {
        tabs[id] = await newPage(SIZES[0], { context });
        await tabs[id].goto(`${BASE}/#mixer/${id}`);
        await tabs[id].locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 20000 });
        await tabs[id].locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor();
      }
      const levels = (i) => probe('GET', `/dhd/requests?more=${i}&method=set&path=${encodeURIComponent('/audio/mixers/0/faders/1/fader')}`);
      const fastFader = tabs.fast.locator('[data-strip="1"] .fader');
      await fastFader.focus();
      const fastWant = Math.round((Number(await fastFader.getAttribute('aria-valuenow')) + 0.5) * 10) / 10;
      const before = (await levels(0)).length;

      // The tab dragged in is in front, as under the operator's hand.
      await tabs.slow.bringToFront();
      const [shown, fastTook] = await Promise.all([
        drag(tabs.slow, tabs.slow.locator('[data-strip="1"]'), 2000),
        (async () => {
          await tabs.fast.waitForTimeout(700);
          await tabs.fast.keyboard.press('ArrowUp');
          return elapsed(async () => (await levels(1)).at(-1) === fastWant, 'the fast console to get its step');
        })(),
      ]);
      console.log(`# a step to a fast console during a drag on a slow one reached it in ${fastTook} ms`);
      assert.ok(fastTook <= 500, `the fast console got its step after ${fastTook} ms`);
      const took = await elapsed(async () => (await levels(0)).at(-1) === shown.db, 'the slow console to get the level last shown', shown.at);
      const sent = (await levels(0)).slice(before);
      console.log(`# after a 2 s drag the slow console had the last level ${took} ms after the release; it was sent ${sent.length} levels`);
      assert.ok(took <= 1500, `the last level reached the slow console ${took} ms after the release`);
      // Another command of that tab goes the same way behind it: once it is done, nothing
      // more of the drag can follow.
      await tabs.slow.locator('[data-strip="2"] [data-action="pfl"]').click();
      await tabs.slow.locator('[data-strip="2"] .result.ok').waitFor();
      const after = (await levels(0)).slice(before + sent.length);
      assert.deepEqual(after.filter((db) => db !== shown.db), [], `no other level after the last one (${shown.db} shown; sent ${sent.join(', ')})`);
      assert.equal((await levels(0)).at(-1), shown.db);
      await tabs.slow.locator('[data-strip="1"] .result.ok').waitFor();
      await shot(tabs.slow, 'mixer-slow-console-after-drag');

      // The tab is closed right after the release; the other tab of the browser stays.
      const from = (await levels(0)).length;
      const last = await drag(tabs.slow, tabs.slow.locator('[data-strip="1"]'), 1000, -1);
      await tabs.slow.close();
      await elapsed(async () => (await levels(0)).at(-1) === last.db, 'the console to end at the level the closed tab showed last');
      assert.ok((await levels(0)).length > from);
    } finally {
      await probe('POST', '/dhd/delay', { index: 0, ms: 0 });
      await context.close();
      for (const [id] of cores) await api('DELETE', `/api/cores/${id}`);
    }
  });

  test('a command a console does not answer in time is refused in the page\'s words on a German and a Spanish page, no English word', async () => {
    const more = await probe('GET', '/dhd/more');
    assert.equal((await api('POST', '/api/cores', { id: 'late', label: 'Desk late', host: more[0], connMode: 'dhd', type: 'dhd', sortOrder: 3 })).status, 200);
    try {
      for (const [locale, table, control] of [['de-DE', de, 'on'], ['es-ES', es, 'pfl']]) {
        const page = await newPage(SIZES[0], { locale });
        await page.goto(`${BASE}/#mixer/late`);
        await page.locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 20000 });
        await page.locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor();
        // The console stops echoing: a command's proof of life never comes.
        await probe('POST', '/dhd/pings', { index: 0, answered: false });
        try {
          await page.locator(`[data-strip="1"] [data-action="${control}"]`).click();
          // No answer within the command's window, or the session already ended for want of
          // echoes: either refusal is the service's, said in the page's words.
          const said = page.locator('[data-strip="1"] .result.bad');
          const refusals = [table['svc.noAnswer'], table['svc.coreOffline']];
          const text = await waitFor(async () => {
            const shown = (await said.count()) ? await said.first().textContent() : '';
            return refusals.some((x) => shown.includes(x)) && shown;
          }, `the service's refusal in the words of the ${locale} page`, 15000);
          assert.ok(!/no answer|not found|offline|superseded/i.test(text), `no English on the ${locale} page: ${text}`);
          await shot(page, `mixer-no-answer-${locale}`);
        } finally {
          await probe('POST', '/dhd/pings', { index: 0, answered: true });
        }
        await page.close();
      }
    } finally {
      await api('DELETE', '/api/cores/late');
    }
  });

  test('a level released, clicked on the track or sent again at −∞ shows a ✓ once the console holds it', async () => {
    const page = await newPage();
    await view(page, 'mixer/c1');
    const strip = page.locator('[data-strip="1"]');
    const fader = strip.locator('.fader');
    await strip.locator('.db', { hasText: /\d/ }).waitFor();
    await page.locator('.mixer-head [data-health="connected"]').waitFor();
    const levels = () => probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent('/audio/mixers/0/faders/1/fader')}`);
    const cases = [
      ['a drag released', async () => (await drag(page, strip, 600)).db],
      ['a click on the track', async () => {
        const box = await fader.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.3);
        return Number(await fader.getAttribute('aria-valuenow'));
      }],
      ['End', async () => (await fader.focus(), await page.keyboard.press('End'), -100)],
      ['End at −∞ again', async () => (await fader.focus(), await page.keyboard.press('End'), -100)],
    ];
    for (const [what, act] of cases) {
      await clearResults(page);
      const db = await act();
      await strip.locator('.result.ok').waitFor({ timeout: 10000 }).catch(async () => {
        throw new Error(`${what}: no ✓ (result: ${await strip.locator('.result').textContent()})`);
      });
      assert.equal((await levels()).at(-1), db, `${what}: the console holds the level`);
      assert.equal(await strip.locator('.result.bad').count(), 0, what);
    }
    await shot(page, 'mixer-confirmed-unchanged');
    await page.close();
  });

  test('an Ember+ core edited 20 times stays followed once on the one live channel', async () => {
    // Without a shared worker the page's requests are its own, and the test sees them.
    const p = await newPage();
    await withoutSharedWorker(p);
    const counts = { stream: 0, follow: 0, release: 0 };
    p.on('request', (r) => {
      const what = new URL(r.url()).pathname.match(/^\/api\/live\/(stream|follow|release)$/)?.[1];
      if (what === 'stream') counts.stream++;
      else if (what && JSON.parse(r.postData() || '{}').core === 'e1') counts[what]++;
    });
    await p.goto(`${BASE}/#consoles`);
    const card = p.locator('main [data-core="e1"]');
    await card.locator('[data-health="connected"]').waitFor({ timeout: 20000 });
    const label = async () => (await apiGet('/api/cores')).find((c) => c.id === 'e1').label;
    // The form stays open after a save, with the record as saved.
    for (let i = 1; i <= 20; i++) {
      const want = i % 2 ? 'Studio B edited' : 'Studio B';
      if (!(await card.locator('form [name="label"]').isVisible())) await card.locator('[data-action="edit"]').click();
      // The save puts a fresh form in place of this one; the next edit waits for it.
      const form = card.locator('form:not([data-sent])');
      await form.locator('[name="label"]').fill(want);
      await form.evaluate((f) => (f.dataset.sent = '1'));
      await card.locator('form[data-sent] button[type="submit"]').click();
      await waitFor(async () => (await label()) === want, `edit ${i}`);
      await card.locator('form:not([data-sent]) [name="label"]').waitFor();
      await card.locator('h2', { hasText: new RegExp(`^${want}$`) }).waitFor();
    }
    await waitFor(() => counts.follow - counts.release === 1, `the core followed once (${JSON.stringify(counts)})`);
    assert.equal(counts.stream, 1, 'one live channel all along');
    await card.locator('[data-health="connected"]').waitFor();
    await p.close();
  });

  test('a page that does not reach the service says so in its language and tries again; one left unanswered says how long it waits', async () => {
    const p = await newPage(SIZES[0], { locale: 'de-DE' });
    await withoutSharedWorker(p);
    let answer = 'refuse';
    let asked = 0;
    await p.route('**/api/me', (route) => {
      asked++;
      if (answer === 'refuse') return route.abort('connectionrefused');
      if (answer === 'continue') return route.continue();
      // held: never answered
    });
    await p.goto(`${BASE}/`);
    await p.locator('#boot-state.bad', { hasText: de['svc.unreachable'] }).waitFor();
    await p.locator('#boot-retry', { hasText: de['boot.retrying'] }).waitFor();
    await waitFor(() => asked >= 2, 'the page to try again');
    await shot(p, 'start-service-not-reached-de');
    answer = 'hold';
    const waiting = de['boot.waiting'].split('(')[0].trim();
    await p.locator('#boot-state.busy', { hasText: waiting }).waitFor();
    await shot(p, 'start-service-not-answering-de');
    answer = 'continue';
    await p.locator('nav.tabs').waitFor({ timeout: 20000 });
    await p.close();
  });

  test('at 1920 px the mixer uses the whole width and console names keep to one line', async () => {
    const p = await newPage([1920, 1080]);
    await p.goto(`${BASE}/#mixer/c1`);
    await p.locator('[data-strip="1"] .fader[aria-valuenow]').waitFor();
    const main = await p.locator('main').boundingBox();
    assert.ok(main.width >= 1900, `the mixer is ${main.width} px wide`);
    await shot(p, 'mixer-wide');
    await view(p, 'overview');
    await p.locator('main tr[data-core="c1"]').waitFor();
    // The lines its text takes, whatever boxes hold it: one rect per line of the text itself.
    const lines = await p.locator('a[href^="#consoles/"]').evaluateAll((as) => as.filter((a) => a.offsetParent).map((a) => {
      const text = document.createRange();
      text.selectNodeContents(a.querySelector('.cut') ?? a);
      return [a.textContent, new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size];
    }));
    assert.ok(lines.length > 0);
    for (const [name, n] of lines) assert.equal(n, 1, `${name} on one line`);
    await p.close();
  });
}

// Six DHD consoles and two Ember+ providers: c1 and e1, and six cores added by the test.
async function addEightCores() {
  const more = await probe('GET', '/dhd/more');
  const cores = [
    { id: 'c1', more: undefined },
    { id: 'e1' },
    ...more.map((host, i) => ({ id: `d${i}`, more: i, host, connMode: 'dhd' })),
    { id: 'e2', host: await probe('GET', '/ember/more'), connMode: 'ember' },
  ];
  for (const [i, c] of cores.entries())
    if (c.host) assert.equal((await api('POST', '/api/cores', { id: c.id, label: `Desk ${c.id}`, host: c.host, connMode: c.connMode, type: c.connMode, sortOrder: 3 + i })).status, 200);
  return cores;
}
const removeCores = async (cores) => {
  for (const c of cores) if (c.host) await api('DELETE', `/api/cores/${c.id}`);
};
const levelsOf = (c, index = 1) =>
  probe('GET', `/dhd/requests?${c.more === undefined ? '' : `more=${c.more}&`}method=set&path=${encodeURIComponent(`/audio/mixers/0/faders/${index}/fader`)}`);


if (GROUP === 'many') {
  test('eight consoles, each in its own tab of one browser, all live and acting within 1 s over a few connections', async () => {
    const cores = await addEightCores();
    const netLogFile = `${OUT}/many-eight-consoles-net-log.json`;
    const machine = await launch(`--log-net-log=${netLogFile}`, '--net-log-capture-mode=Default');
    const [width, height] = SIZES[0];
    const context = await machine.newContext({ viewport: { width, height }, baseURL: BASE });
    try {
      const tabs = [];
      for (const c of cores) {
        const tab = await newPage(SIZES[0], { context });
        await tab.goto(`${BASE}/#mixer/${c.id}`);
        tabs.push(tab);
      }
      for (const [i, tab] of tabs.entries()) {
        await tab.locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 30000 });
        await tab.locator('#link[data-state="live"]').waitFor();
        await tab.locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor({ timeout: 30000 }).catch(() => {
          throw new Error(`${cores[i].id}: no level shown`);
        });
      }
      await shot(tabs[0], 'mixer-first-of-eight-console-tabs');
      for (const [i, tab] of tabs.entries()) {
        const c = cores[i];
        await tab.bringToFront();
        const strip = tab.locator('[data-strip="1"]');
        const fader = strip.locator('.fader');
        await fader.focus();
        const from = Date.now();
        await tab.keyboard.press('ArrowUp');
        const want = Number(await fader.getAttribute('aria-valuenow'));
        const took = await elapsed(async () => (await strip.locator('.result.ok').count()) > 0, `${c.id}: a ✓`, from);
        if (c.id !== 'e1' && c.id !== 'e2') assert.equal((await levelsOf(c)).at(-1), want, `${c.id}: the console holds the level`);
        console.log(`# ${c.id}: a step confirmed ${took} ms after the key`);
        assert.ok(took <= 1000, `${c.id}: the step was confirmed after ${took} ms`);
      }
      await shot(tabs.at(-1), 'mixer-eight-consoles-last-tab');
      for (const tab of tabs) await tab.close();
    } finally {
      await context.close();
      await machine.close();
      await removeCores(cores);
    }
    const netLog = JSON.parse(readFileSync(netLogFile, 'utf8'));
    const most = mostOpenAtOnce(netLog, new URL(BASE).host);
    console.log(`# connections of the browser with eight consoles in eight tabs, open at once: at most ${most}`);
    // One stream for everything; the rest are short requests, within the six connections
    // a browser opens to one host at most, so none of them waits for a stream to end.
    const streams = requestedPaths(netLog, new URL(BASE).host).filter((path) => /\/stream$|^\/ember-ws\//.test(path));
    assert.deepEqual(streams, ['/api/live/stream'], 'the streams and bridges the browser opened');
    assert.ok(most > 0 && most <= 6, `the browser held ${most} connections open at once`);
  });

  test('a browser without shared workers: a tab closed while its last level waits for a slow console still gets it there', async () => {
    const cores = await addEightCores();
    const slow = cores.find((c) => c.more === 0);
    await probe('POST', '/dhd/delay', { index: 0, ms: 400 });
    const context = await browser.newContext({ baseURL: BASE });
    try {
      await context.addInitScript(() => delete window.SharedWorker);
      const other = await newPage(SIZES[0], { context });
      await other.goto(`${BASE}/#overview`);
      const tab = await newPage(SIZES[0], { context });
      await tab.goto(`${BASE}/#mixer/${slow.id}`);
      await tab.locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 20000 });
      const strip = tab.locator('[data-strip="1"]');
      await strip.locator('.db', { hasText: /\d/ }).waitFor();
      const before = (await levelsOf(slow)).length;
      const last = await drag(tab, strip, 1000);
      await tab.close({ runBeforeUnload: true });
      const took = await elapsed(async () => (await levelsOf(slow)).at(-1) === last.db, 'the console to end at the level the closed tab showed last', last.at);
      console.log(`# without a shared worker, the level of a tab closed after a drag reached the slow console ${took} ms after the release`);
      assert.ok((await levelsOf(slow)).length > before);
      await other.close();
    } finally {
      await probe('POST', '/dhd/delay', { index: 0, ms: 0 });
      await context.close();
      await removeCores(cores);
    }
  });
}

if (GROUP === 'remote') {
  test('the login page of a remote browser speaks the studio\'s language, also after a reload', async () => {
    await api('POST', '/api/password', { password: 'desk 7' });
    await api('PATCH', '/api/settings', { ui: { lang: 'it' } });
    const page = await newPage(SIZES[1], { locale: 'en-US' });
    try {
      await page.goto(`${BASE}/`);
      for (const step of ['first', 'reload']) {
        if (step === 'reload') await page.reload();
        await page.locator('#login-reason[data-reason="required"]', { hasText: it['login.required'] }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'it', step);
        await page.locator('#login-title', { hasText: it['login.title'] }).waitFor();
      }
      await shot(page, 'login-remote-it');
    } finally {
      await api('PATCH', '/api/settings', { ui: { lang: '' } });
      await api('POST', '/api/password', { password: '' });
      await page.close();
    }
  });

  test('on a 390 px phone and a 1024 px touch tablet every view fits the window, the consoles\' names are whole and the logout is in view', async () => {
    await api('POST', '/api/password', { password: 'desk 7' });
    try {
      for (const [width, height] of [[390, 844], [1024, 768]]) {
        const page = await newPage([width, height], { hasTouch: true, isMobile: width < 500 });
        await page.goto(`${BASE}/`);
        await page.locator('input[name="password"]').fill('desk 7');
        await page.locator('button[type="submit"]').click();
        await page.locator('#core-dots a[data-core="e1"]').waitFor();
        const wide = [];
        for (const name of VIEWS) {
          await page.goto(`${BASE}/#${name}`);
          await page.locator(`main[data-view="${name}"]`).waitFor();
          await page.waitForTimeout(300); // the view's first data drawn
          const look = await page.evaluate(() => {
            const pills = [...document.querySelectorAll('#core-dots a.pill')].map((a) => {
              const name = a.querySelector('.cut');
              return { text: name.textContent, whole: name.scrollWidth <= name.clientWidth + 1 };
            });
            const out = document.getElementById('logout').getBoundingClientRect();
            const preset = document.getElementById('preset');
            return {
              page: document.documentElement.scrollWidth, window: window.innerWidth, pills,
              logout: out.left >= 0 && out.right <= window.innerWidth && out.width > 0,
              preset: preset.scrollWidth <= preset.clientWidth + 1 && preset.getBoundingClientRect().right <= window.innerWidth,
            };
          });
          if (look.page > look.window) wide.push(`${width}: ${name} is ${look.page} px wide`);
          assert.deepEqual(look.pills.map((p) => p.text), ['Studio A', 'Studio B'], `${width} ${name}`);
          assert.ok(look.pills.every((p) => p.whole), `${width} ${name}: console names whole in the top bar: ${JSON.stringify(look.pills)}`);
          assert.ok(look.logout, `${width} ${name}: the logout is in view`);
          assert.ok(look.preset, `${width} ${name}: the preset is whole and in view`);
          await shot(page, `touch-${width}-${name}`);
        }
        assert.deepEqual(wide, [], 'no view wider than the window');
        await page.close();
      }
    } finally {
      await api('POST', '/api/password', { password: '' });
    }
  });

  test('remote access needs a password first, then a login; a changed password ends the session', async () => {
    for (const size of SIZES) {
      const page = await newPage(size);
      await api('POST', '/api/password', { password: '' });
      await page.goto(`${BASE}/`);
      await page.locator('#login-reason[data-reason="needsPassword"]').waitFor();
      assert.equal((await page.request.get('/api/status')).status(), 403);
      await shot(page, 'login-needs-password');

      await api('POST', '/api/password', { password: 'desk 7' });
      await page.locator('button', { hasText: 'Try again' }).click();
      await page.locator('#login-reason[data-reason="required"]').waitFor();
      await page.locator('input[name="password"]').fill('desk 8');
      await page.locator('button[type="submit"]').click();
      await expectResult(page.locator('main'), 'bad', 'wrong password');
      await shot(page, 'login-wrong-password');
      await page.locator('input[name="password"]').fill('desk 7');
      await page.locator('button[type="submit"]').click();
      await page.locator('nav.tabs').waitFor();
      await page.locator('#link[data-state="live"]').waitFor();
      await page.locator('#who', { hasText: 'Logged in' }).waitFor();
      await page.locator('#core-dots a[data-core="c1"]').waitFor();
      await shot(page, 'remote-overview');

      // The password changes at the studio machine: this browser's session ends, and the
      // page says so by itself, its live channel closed at once.
      await api('POST', '/api/password', { password: 'desk 9' });
      await page.locator('#login-reason[data-reason="ended"]').waitFor({ timeout: 2000 });
      await shot(page, 'login-session-ended');
      await page.locator('input[name="password"]').fill('desk 9');
      await page.locator('button[type="submit"]').click();
      await page.locator('nav.tabs').waitFor();
      // Another tab of this browser is told why its session ended.
      const other = await newPage(size, { context: page.context() });
      await other.goto(`${BASE}/#matrix`);
      await other.locator('#link[data-state="live"]').waitFor();
      await page.locator('#logout').click();
      await page.locator('#login-reason[data-reason="loggedout"]').waitFor();
      await other.locator('#login-reason[data-reason="loggedoutElsewhere"]', { hasText: 'You logged out in another tab of this browser.' }).waitFor();
      await shot(other, 'login-logged-out-elsewhere');
      await other.close();
      assert.equal((await (await page.request.get('/api/me')).json()).auth, false);
      await page.close();
    }
  });

  test('three logged-in browsers on one machine: no connection refused, and each shows the true state after an unplug', async () => {
    await api('POST', '/api/password', { password: 'desk 7' });
    const wsapi = (await api('GET', '/api/wsapi')).body;
    // The control API open without a token: each overview must warn of it.
    assert.equal((await api('POST', '/api/wsapi', { enabled: true, port: 9162, token: '' })).status, 200);
    await probe('POST', '/surface/plug', { name: 'Remote Keys' });
    const dev = await waitFor(async () => (await apiGet('/api/devices')).usb.find((d) => d.name === 'Remote Keys'), 'the plugged device listed');
    assert.equal((await api('POST', '/api/surface', { portIn: dev.portIn, portOut: dev.portOut, kind: 'usb', name: 'Remote Keys' })).status, 200);
    const resets = async () => Number(await probe('GET', '/service/resets'));
    // Every state the top bar showed, in each page.
    const recordLink = (p) =>
      p.addInitScript(() => {
        window.linkStates = [];
        new MutationObserver(() => {
          const s = document.getElementById('link')?.dataset.state;
          if (s && window.linkStates.at(-1) !== s) window.linkStates.push(s);
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
      });
    const failedRequests = [];
    const before = await resets();
    const browsers = [];
    // The three browsers run in a Chromium of their own whose net log records every
    // connection, so that the most open at once is counted, not looked for.
    const netLogFile = `${OUT}/remote-three-browsers-net-log.json`;
    const machine = await launch(`--log-net-log=${netLogFile}`, '--net-log-capture-mode=Default');
    try {
      for (let i = 0; i < 3; i++) {
        const [width, height] = SIZES[i % 2];
        const p = await newPage(SIZES[i % 2], { context: await machine.newContext({ viewport: { width, height }, baseURL: BASE }) });
        await recordLink(p);
        p.on('requestfailed', (r) => failedRequests.push(`${r.url()}: ${r.failure()?.errorText}`));
        await p.goto(`${BASE}/#overview`);
        await p.locator('input[name="password"]').fill('desk 7');
        await p.locator('button[type="submit"]').click();
        await p.locator('nav.tabs').waitFor();
        browsers.push(p);
      }
      for (const p of browsers) {
        await view(p, 'overview');
        await p.locator('#link[data-state="live"]').waitFor();
        await p.locator('tr', { hasText: 'Remote Keys' }).locator('.badge.ok', { hasText: 'mapped' }).waitFor({ timeout: 15000 });
        await p.locator('section.problems:not(.hidden) a[href="#settings"]').waitFor();
        for (const label of ['Studio A', 'Studio B']) await p.locator('tr', { hasText: label }).locator('[data-health="connected"]').waitFor({ timeout: 20000 });
      }
      // Every view of each, as engineers go through them, then back to the overview.
      const open = async (p, name) => {
        await p.locator(`nav.tabs a[data-view="${name}"]`).click();
        await p.locator(`nav.tabs a[data-view="${name}"][aria-current="page"]`).waitFor();
      };
      for (const name of [...VIEWS, 'overview']) for (const p of browsers) await open(p, name);
      await probe('POST', '/surface/plug', { name: 'Remote Keys', present: false });
      for (const p of browsers) {
        await p.locator('tr', { hasText: 'Remote Keys' }).waitFor({ state: 'detached', timeout: 15000 });
        await p.locator('#link[data-state="live"]').waitFor();
        await p.locator('section.problems:not(.hidden) a[href="#settings"]').waitFor();
      }
      await shot(browsers[0], 'remote-three-browsers-unplugged');
      // No request failed and no stream broke: the top bar went from connecting to live
      // (or waiting) and never to not reached or reconnecting.
      for (const p of browsers) {
        const states = await p.evaluate(() => window.linkStates);
        assert.deepEqual(states.filter((s) => !['connecting', 'live', 'waiting'].includes(s)), [], `${p.url()}: ${states.join(' → ')}`);
      }
      assert.deepEqual(failedRequests, [], 'no request of the pages failed');
      assert.equal((await resets()) - before, 0, 'no connection of the three browsers was refused or reset');
    } finally {
      for (const p of browsers) await p.close();
      await machine.close();
      await api('POST', '/api/wsapi', wsapi);
      await api('POST', '/api/password', { password: '' });
    }
    // One address's share of the service's web connections: of its 128, a quarter is kept
    // for the machine itself and one address holds at most a sixth of the rest.
    const most = mostOpenAtOnce(JSON.parse(readFileSync(netLogFile, 'utf8')), new URL(BASE).host);
    console.log(`# connections from this machine open at once: at most ${most}`);
    assert.ok(most > 0 && most <= 16, `the three browsers held ${most} connections open at once`);
  });

  test('four logged-in browsers of one machine with eight consoles: every action within 1 s, within the machine\'s share', async () => {
    await api('POST', '/api/password', { password: 'desk 7' });
    const cores = await addEightCores();
    const machine = await launch();
    const browsers = [];
    let most = 0;
    let sampling = true;
    // The connections of this machine as the service sees them, sampled throughout.
    const sampler = (async () => {
      while (sampling) {
        most = Math.max(most, Number(await probe('GET', '/service/connections')));
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    const failedRequests = [];
    try {
      for (let b = 0; b < 4; b++) {
        const [width, height] = SIZES[b % 2];
        const context = await machine.newContext({ viewport: { width, height }, baseURL: BASE });
        const first = await newPage(SIZES[b % 2], { context });
        await first.goto(`${BASE}/#overview`);
        await first.locator('input[name="password"]').fill('desk 7');
        await first.locator('button[type="submit"]').click();
        await first.locator('nav.tabs').waitFor();
        // Two consoles' mixers per browser, each in a tab: the four show all eight.
        const tabs = [];
        for (const c of [cores[b], cores[b + 4]]) {
          const tab = await newPage(SIZES[b % 2], { context });
          tab.on('requestfailed', (r) => failedRequests.push(`${r.url()}: ${r.failure()?.errorText}`));
          await tab.goto(`${BASE}/#mixer/${c.id}`);
          tabs.push({ tab, core: c });
        }
        browsers.push({ context, first, tabs });
      }
      for (const { first, tabs } of browsers) {
        await first.locator('#link[data-state="live"]').waitFor();
        for (const { tab, core } of tabs) {
          await tab.locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 30000 });
          await tab.locator('[data-strip="1"] .db', { hasText: /\d/ }).waitFor({ timeout: 30000 }).catch(() => {
            throw new Error(`${core.id}: no level shown`);
          });
        }
      }
      for (const { tabs } of browsers)
        for (const { tab, core } of tabs) {
          await tab.bringToFront();
          const strip = tab.locator('[data-strip="1"]');
          await strip.locator('.fader').focus();
          const from = Date.now();
          await tab.keyboard.press('ArrowUp');
          const took = await elapsed(async () => (await strip.locator('.result.ok').count()) > 0, `${core.id}: a ✓`, from);
          console.log(`# a remote browser's step on ${core.id} confirmed ${took} ms after the key`);
          assert.ok(took <= 1000, `${core.id}: the step was confirmed after ${took} ms`);
        }
      // The studio machine meanwhile.
      const from = Date.now();
      assert.equal((await api('POST', '/api/dhd/c1/fader', { id: 2, db: -12.5 })).status, 200);
      const tookHere = Date.now() - from;
      console.log(`# the studio machine's command answered in ${tookHere} ms`);
      assert.ok(tookHere <= 1000);
      await shot(browsers[3].tabs[1].tab, 'remote-four-browsers-mixer');
      for (const { first, tabs } of browsers)
        for (const p of [first, ...tabs.map((t) => t.tab)]) {
          const text = await p.evaluate(() => document.body.innerText);
          assert.ok(!text.includes(en['top.failing']) && !text.includes(en['svc.unreachable']), `${p.url()}: the service not reached`);
          await p.locator('#link[data-state="live"]').waitFor();
        }
      assert.deepEqual(failedRequests, [], 'no request of the pages failed');
    } finally {
      sampling = false;
      await sampler;
      for (const { context } of browsers) await context.close();
      await machine.close();
      await removeCores(cores);
      await api('POST', '/api/password', { password: '' });
    }
    // One address's share of the web port's connections (a sixth of the 96 remote ones).
    console.log(`# connections of the four remote browsers with eight consoles open at once, as the service saw them: at most ${most}`);
    assert.ok(most > 0 && most <= 16, `the machine held ${most} connections open at once`);
  });

  test('after five wrong passwords the right one is answered with the pause, in the browser\'s language', async () => {
    await api('POST', '/api/password', { password: 'desk 5' });
    const page = await newPage(SIZES[1], { locale: 'de-DE' });
    await page.goto(`${BASE}/`);
    await page.locator('html[lang="de"]').waitFor();
    await page.locator('#login-reason[data-reason="required"]').waitFor();
    const tryLogin = async (password) => {
      await page.locator('input[name="password"]').fill(password);
      await page.locator('button[type="submit"]').click();
    };
    await tryLogin('guess 0');
    await expectResult(page.locator('main'), 'bad', de['svc.wrongPassword']);
    for (let i = 1; i < 5; i++) assert.equal((await page.request.post('/api/login', { data: { password: `guess ${i}` } })).status(), 401);
    await tryLogin('desk 5');
    await expectResult(page.locator('main'), 'bad', de['svc.loginPaused'].replace('{s}', '30'));
    assert.equal(await page.locator('nav.tabs').count(), 0, 'not logged in');
    assert.deepEqual(await englishOn(page, 'login'), []);
    await shot(page, 'login-paused-de');
    await page.close();
  });
}

// ---- the page asks before it replaces, tells cores apart, keeps clicks, and reports only what is current ----
if (GROUP === 'asks') {
  const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]));
  const coreOf = async (id) => (await apiGet('/api/cores')).find((c) => c.id === id);
  const addForm = (page) => page.locator('form[data-form="add"]');
  async function addInForm(page, { id, label = '', host, order = '0' }) {
    const add = addForm(page);
    await add.locator('[name="id"]').fill(id);
    await add.locator('[name="label"]').fill(label);
    await add.locator('[name="connMode"]').selectOption('dhd');
    await add.locator('[name="host"]').fill(host);
    await add.locator('[name="sortOrder"]').fill(order);
    await add.locator('button[type="submit"]').click();
  }
  // A click at a person's pace: the button is held down as a finger or a mouse holds it.
  async function clickAsAPerson(page, loc) {
    await loc.scrollIntoViewIfNeeded();
    const box = await loc.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(150);
    await page.mouse.up();
  }
  const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent.trim()));

  test('a second core under a label another core has asks first, and every list tells the two apart in their order', async () => {
    const [host] = await probe('GET', '/dhd/more');
    const page = await newPage();
    await view(page, 'consoles');
    try {
      // Called off: nothing saved, and the question named the core that has the label.
      const from = asked.length;
      await answering(false, () => addInForm(page, { id: 'twin', label: 'Studio A', host, order: '-5' }));
      assert.equal(asked.length - from, 1);
      assert.equal(asked[from], fill(en['core.confirmSameLabel'], { id: 'c1', host: (await coreOf('c1')).host, label: 'Studio A' }));
      await expectResult(page.locator('main'), 'note', fill(en['core.notSavedSameLabel'], { label: 'Studio A' }));
      assert.equal(await coreOf('twin'), undefined, 'nothing saved');
      // Confirmed: saved, and from now on each is named with its id.
      await answering(true, () => addForm(page).locator('button[type="submit"]').click());
      await expectResult(page.locator('main'), 'ok', en['core.added']);
      assert.equal((await coreOf('twin')).label, 'Studio A');

      // The order (twin -5, Studio A 1, Studio B 2) and the names, wherever cores are listed.
      const order = ['twin', 'c1', 'e1'];
      const names = ['Studio A (twin)', 'Studio A (c1)', 'Studio B'];
      await page.locator('main [data-core="twin"] h2', { hasText: 'Studio A (twin)' }).waitFor();
      assert.deepEqual(await page.locator('#cores > section[data-core]').evaluateAll((els) => els.map((e) => e.dataset.core)), order, 'consoles');
      assert.deepEqual(await texts(page.locator('#cores > section[data-core] h2')), names, 'consoles');
      assert.deepEqual(await page.locator('#core-dots a.pill').evaluateAll((els) => els.map((e) => [e.dataset.core, e.firstChild.nextSibling.textContent])),
        order.map((id, i) => [id, names[i]]), 'top bar');
      await view(page, 'overview');
      await page.locator('main tr[data-core="twin"] a', { hasText: 'Studio A (twin)' }).waitFor();
      assert.deepEqual(await texts(page.locator('main tr[data-core] td:first-child a')), names, 'overview');
      await view(page, 'mixer/c1');
      await waitFor(async () => (await texts(page.locator('#mixer-core option'))).join() === names.join(), 'the mixer\'s list of consoles');
      await view(page, 'matrix');
      await page.locator('[data-row^="twin|"]').first().waitFor({ timeout: 15000 });
      await page.locator('[data-row^="c1|"]').first().waitFor();
      const rows = await page.locator('tr[data-row]').evaluateAll((els) => els.map((e) => e.dataset.row.split('|')[0]));
      assert.deepEqual(rows.filter((id, i) => id !== rows[i - 1]), order.filter((id) => rows.includes(id)), `matrix rows by the cores' order: ${rows.join(' ')}`);
      assert.match(await page.locator('[data-row^="c1|"] th').first().textContent(), /Studio A \(c1\) #/);
      assert.match(await page.locator('[data-row^="twin|"] th').first().textContent(), /Studio A \(twin\) #/);
      await shot(page, 'matrix-two-cores-one-label');

      // An edit to a label another core has asks the same.
      await view(page, 'consoles');
      const card = page.locator('main [data-core="twin"]');
      await card.locator('[data-action="edit"]').click();
      const edit = card.locator('form[data-form="edit-twin"]');
      await edit.locator('[name="label"]').fill('Studio B');
      const before = asked.length;
      await answering(false, () => edit.locator('button[type="submit"]').click());
      assert.equal(asked[before], fill(en['core.confirmSameLabel'], { id: 'e1', host: (await coreOf('e1')).host, label: 'Studio B' }));
      await expectResult(card, 'note', fill(en['core.notSavedSameLabel'], { label: 'Studio B' }));
      assert.equal((await coreOf('twin')).label, 'Studio A', 'nothing saved');
    } finally {
      await api('DELETE', '/api/cores/twin');
      await page.close();
    }
  });

  test('a preset saved under a name taken asks first and says what it replaces', async () => {
    const page = await newPage();
    await view(page, 'matrix');
    const form = page.locator('form[data-form="preset-save"]');
    const save = async () => {
      await form.locator('[name="preset-name"]').fill('Morning');
      await form.locator('button[type="submit"]').click();
    };
    const from = asked.length;
    await save();
    await expectResult(page.locator('main'), 'ok', fill(en['pr.savedAs'], { name: 'Morning' }));
    assert.equal(asked.length, from, 'a new name is saved without a question');
    const stored = async () => (await apiGet('/api/mapper-presets/Morning')).connections.length;
    assert.equal(await stored(), 1);

    // The matrix changes; saving under the same name asks, and declined keeps the preset.
    assert.equal((await api('POST', '/api/matrix/connect', { coreId: 'c1', faderId: 2, surfaceKind: 'usb', surfaceName: SURFACE, mc: 1 })).status, 200);
    await waitFor(async () => (await page.locator('[data-cell][aria-pressed="true"]').count()) === 2, 'the second strip in the matrix');
    await answering(false, save);
    const matrix = await apiGet('/api/matrix');
    assert.equal(asked[from], fill(en['pr.confirmReplace'], { name: 'Morning', c: 1, f: 1, nc: 2, nf: matrix.favorites.length }));
    assert.equal(matrix.connections.length, 2);
    await expectResult(page.locator('main'), 'note', fill(en['pr.notReplaced'], { name: 'Morning' }));
    assert.equal(await stored(), 1, 'the preset stays as it was');
    await answering(true, save);
    await expectResult(page.locator('main'), 'ok', fill(en['pr.replaced'], { name: 'Morning' }));
    assert.equal(await stored(), 2);
    await page.close();
  });

  test('with one core reconnecting (wrong token), ten clicks on another card\'s fader select all take effect', async () => {
    const more = await probe('GET', '/dhd/more');
    await probe('POST', '/dhd/token', { index: 1, token: 'right' });
    assert.equal((await api('POST', '/api/cores', { id: 'bad', label: 'Wrong token desk', host: more[1], token: 'wrong', connMode: 'dhd', type: 'dhd', sortOrder: 0 })).status, 200);
    const attempts = async () => Number(await probe('GET', '/dhd/connections?more=1'));
    const page = await newPage();
    try {
      await view(page, 'consoles');
      await page.locator('main [data-core="bad"] [data-health="reconnecting"]').waitFor({ timeout: 15000 });
      const card = page.locator('main [data-core="c1"]');
      const box = card.locator('[data-opt="faderSel"]');
      // The checkbox clicked stays the same element however often the other core tries.
      await box.evaluate((el) => (el.dataset.kept = 'yes'));
      const from = await attempts();
      for (let i = 0; i < 10; i++) {
        const was = (await coreOf('c1')).faderSel;
        await clearResults(page);
        await clickAsAPerson(page, box);
        await waitFor(async () => (await coreOf('c1')).faderSel === !was, `click ${i + 1} of 10 to take effect`, 5000);
        await card.locator(':scope > .result.ok').waitFor({ timeout: 5000 });
        assert.equal(await box.isChecked(), !was, `click ${i + 1} shown`);
      }
      await waitFor(async () => (await attempts()) >= from + 3, 'three more attempts of the core with the wrong token', 20000);
      assert.equal(await page.locator('main [data-core="c1"] [data-opt="faderSel"][data-kept="yes"]').count(), 1, 'the checkbox was replaced by a redraw');
      await page.locator('main [data-core="bad"] [data-health="reconnecting"]').waitFor();
    } finally {
      await api('DELETE', '/api/cores/bad');
      await page.close();
    }
  });

  test('an order out of its range is refused with a clear message, by the page and by the service', async () => {
    const [, , host] = await probe('GET', '/dhd/more');
    const before = JSON.stringify(await apiGet('/api/cores'));
    for (const [lang, strings] of [['en-GB', en], ['de-DE', de]]) {
      const page = await newPage(SIZES[0], { locale: lang });
      await view(page, 'consoles');
      for (const order of ['99999999999', '-2147483649']) {
        await clearResults(page);
        await addInForm(page, { id: 'far', host, order });
        await expectResult(page.locator('main'), 'bad', fill(strings['form.wholeRange'], { field: strings['core.sortOrder'], min: -2147483648, max: 2147483647 }));
        assert.equal(await addForm(page).locator('[name="sortOrder"][aria-invalid="true"]').count(), 1);
      }
      await page.close();
    }
    for (const sortOrder of [99999999999, -2147483649]) {
      const r = await api('POST', '/api/cores', { id: 'far', host, connMode: 'dhd', type: 'dhd', sortOrder });
      assert.deepEqual([r.status, r.body], [400, { error: 'sortOrder must be a whole number from -2147483648 to 2147483647' }]);
    }
    assert.equal(JSON.stringify(await apiGet('/api/cores')), before, 'nothing saved');
  });

  test('a result line goes with the thing it reports: a deleted core, a core the form left alone, a route cleared', async () => {
    const [, , , host] = await probe('GET', '/dhd/more');
    const page = await newPage();
    await view(page, 'consoles');
    const main = page.locator('main');
    // Added, then deleted: the add form's "added" goes with the core; the delete is said
    // above the list until a core of that id comes back, which starts with a card of its own.
    await addInForm(page, { id: 'short', label: 'Short-lived desk', host });
    await expectResult(main, 'ok', en['core.added']);
    const card = main.locator('[data-core="short"]');
    await card.waitFor();
    await card.locator('[data-action="delete"]').click();
    await expectResult(main, 'ok', fill(en['core.deletedNamed'], { name: 'Short-lived desk' }));
    await card.waitFor({ state: 'detached' });
    assert.equal((await texts(main.locator('.result.ok'))).filter((x) => x.includes(en['core.added'])).length, 0, '"Core added" stays after the core went');
    await addInForm(page, { id: 'short', label: 'Short-lived desk', host });
    await expectResult(addForm(page).locator('..'), 'ok', en['core.added']);
    await card.waitFor();
    assert.equal((await card.locator(':scope > .result').textContent()).trim(), '', 'the new core\'s card starts without a result');
    await waitFor(async () => (await main.locator('.result', { hasText: fill(en['core.deletedNamed'], { name: 'Short-lived desk' }) }).count()) === 0, 'the delete\'s line to go');

    // "Nothing saved: core … stays as it was" goes once that core is deleted elsewhere.
    await answering(false, () => addInForm(page, { id: 'short', label: 'Other', host: '127.0.0.1:2' }));
    const kept = main.locator('.result.note', { hasText: fill(en['core.notReplaced'], { id: 'short' }) });
    await kept.waitFor();
    assert.equal((await api('DELETE', '/api/cores/short')).status, 200);
    await kept.waitFor({ state: 'detached', timeout: 15000 });
    await page.close();

    // Routing: "Route cleared" from the list goes when the form then sets a route.
    const routes = await newPage();
    assert.equal((await api('POST', '/api/routing', { kindA: 'usb', nameA: 'Desk in', kindB: 'rtp', nameB: 'Playout PC' })).status, 200);
    try {
      await view(routes, 'routing');
      await routes.locator('[data-route="usb:Desk in"] [data-action="clear"]').click();
      await expectResult(routes.locator('main'), 'ok', en['rt.cleared']);
      await routes.locator('[name="nameA"]').fill('Desk in');
      await routes.locator('[name="kindB"]').selectOption('rtp');
      await routes.locator('[name="nameB"]').fill('Playout PC');
      await routes.locator('main form button[type="submit"]').click();
      await expectResult(routes.locator('main'), 'ok', en['rt.set']);
      assert.deepEqual((await texts(routes.locator('main .result'))).filter(Boolean), [en['rt.set']], 'only the route set is reported');
    } finally {
      await api('POST', '/api/routing', { kindA: 'usb', nameA: 'Desk in' });
      await routes.close();
    }
  });

  // Two operators, each with a page of their own (a browser each), see the console's truth.
  test('after the release every page ends on the console\'s level: the desk moving the fader 0.3 s or 0.7 s later, or two pages dragging one fader; a ✓ only for what the console holds', async () => {
    const pages2 = [await newPage(), await newPage(SIZES[1])];
    const [a, b] = pages2;
    for (const p of pages2) await p.goto(`${BASE}/#mixer/c1`);
    const strip = (p) => p.locator('[data-strip="2"]');
    for (const p of pages2) await strip(p).locator('.db', { hasText: /\d/ }).waitFor();
    const shown = async (p) => Number(await strip(p).locator('.fader').getAttribute('aria-valuenow'));
    const held = async () => (await probe('GET', '/dhd/fader?index=2')).fader;
    const words = (db) => `${db > 0 ? '+' : ''}${db.toFixed(1)}`.replace('-', '−');
    // Every page shows what the console holds, and a ✓ there names that level.
    async function onTheConsole(what) {
      const level = await waitFor(async () => {
        const c = await held();
        for (const p of pages2) if (!(Math.abs((await shown(p)) - c) < 0.05)) return false;
        return { c };
      }, `every page on the console's level ${what}`);
      for (const p of pages2)
        for (const ok of await strip(p).locator('.result.ok').allTextContents())
          assert.ok(ok.includes(words(level.c)), `a ✓ "${ok}" while the console holds ${words(level.c)} dB (${what})`);
      return level.c;
    }
    for (const [ms, desk] of [[300, -39], [700, -41]]) {
      const { at } = await drag(a, strip(a), 600);
      await new Promise((r) => setTimeout(r, Math.max(0, at + ms - Date.now())));
      await probe('POST', '/dhd/push', { index: 2, fields: `{"fader":${desk}}` });
      const what = `with the desk moving ${ms} ms after the release`;
      await onTheConsole(what);
      // And still once every hold of the pages has ended.
      await a.waitForTimeout(3500);
      await onTheConsole(`${what}, 3.5 s later`);
    }
    await Promise.all([drag(a, strip(a), 1500, 1), drag(b, strip(b), 1500, -1)]);
    await onTheConsole('after two pages dragged it');
    await a.waitForTimeout(3500);
    await onTheConsole('after two pages dragged it, 3.5 s later');
    await shot(b, 'mixer-two-operators');
    for (const p of pages2) await p.close();
  });

  test('a preset saved, loaded or deleted on one page is in the other page\'s table and top bar within a second', async () => {
    const [pc, tablet] = [await newPage(), await newPage(SIZES[1])];
    for (const p of [pc, tablet]) await view(p, 'matrix');
    const save = async (p, name) => {
      await p.locator('[name="preset-name"]').fill(name);
      await p.locator('form[data-form="preset-save"] button[type="submit"]').click();
      await expectResult(p.locator('main'), 'ok', fill(en['pr.savedAs'], { name }));
    };
    try {
      await save(pc, 'Morgensendung');
      await tablet.locator('#preset', { hasText: 'Morgensendung' }).waitFor();
      await save(tablet, 'Nacht');
      await within(1000, 'a preset saved on the tablet, on the PC', async () => {
        await pc.locator('[data-preset="Nacht"]').waitFor();
        await pc.locator('#preset', { hasText: 'Nacht' }).waitFor();
        await pc.locator('#preset-active', { hasText: 'Nacht' }).waitFor();
      });
      await pc.locator('[data-preset="Morgensendung"] [data-action="load"]').click();
      await expectResult(pc.locator('main'), 'ok', fill(en['pr.loaded'], { name: 'Morgensendung' }));
      await within(1000, 'a preset loaded on the PC, on the tablet', () => tablet.locator('#preset', { hasText: 'Morgensendung' }).waitFor());
      await tablet.locator('[data-preset="Morgensendung"] [data-action="delete"]').click();
      await expectResult(tablet.locator('main'), 'ok', fill(en['pr.deleted'], { name: 'Morgensendung' }));
      await within(1000, 'a preset deleted on the tablet, gone from the PC', async () => {
        await pc.locator('[data-preset="Morgensendung"]').waitFor({ state: 'detached' });
        await pc.locator('#preset', { hasText: en['top.nopreset'] }).waitFor();
      });
      await shot(pc, 'presets-from-another-page');
    } finally {
      for (const name of ['Morgensendung', 'Nacht']) await api('DELETE', `/api/mapper-presets/${name}`);
      await pc.close();
      await tablet.close();
    }
  });

  test('two pages on Settings: a control API save from a form changed elsewhere is refused with the current values, a form nobody edits follows, and another theme redraws no form', async () => {
    const before = await apiGet('/api/wsapi');
    const themeBefore = (await apiGet('/api/settings')).ui?.theme === 'light' ? 'light' : 'dark';
    const [pc, tablet] = [await newPage(), await newPage(SIZES[1])];
    // Its own requests pass the page, so that what it read after the PC's save can be awaited.
    await withoutSharedWorker(tablet);
    const panel = (p) => p.locator('section[aria-labelledby="st-api"]');
    const input = (p, name) => panel(p).locator(`[name="${name}"]`);
    for (const p of [pc, tablet]) {
      await view(p, 'settings');
      await waitFor(async () => (await input(p, 'port').inputValue()) === String(before.port), 'the control API form drawn');
    }
    const saved = new RegExp(`${en['api.savedRunning']}|${en['api.savedStopped']}`);
    try {
      // The tablet's operator starts on the token while the PC moves the port.
      await input(tablet, 'token').fill('tablet-token');
      await input(pc, 'port').fill('9256');
      const followed = tablet.waitForResponse((r) => new URL(r.url()).pathname === '/api/wsapi' && r.request().method() === 'GET');
      await panel(pc).locator('button[type="submit"]').click();
      await expectResult(panel(pc), 'ok', saved);
      // The tablet read the new values on the PC's line; its form, being edited, stays as its operator has it.
      await followed;
      assert.equal(await input(tablet, 'port').inputValue(), String(before.port), 'a form being edited is left as the operator has it');
      await panel(tablet).locator('button[type="submit"]').click();
      await expectResult(panel(tablet), 'bad', en['svc.settingsChanged']);
      const now = await apiGet('/api/wsapi');
      assert.deepEqual([now.port, now.token], [9256, before.token], 'the stale save changed nothing');
      // The current values are offered; taken, the change is made again on them.
      await panel(tablet).locator('[data-action="reload-settings"]').click();
      assert.equal(await input(tablet, 'port').inputValue(), '9256');
      assert.equal(await input(tablet, 'token').inputValue(), before.token);
      await input(tablet, 'token').fill('tablet-token');
      await panel(tablet).locator('button[type="submit"]').click();
      await expectResult(panel(tablet), 'ok', saved);
      assert.deepEqual(await apiGet('/api/wsapi').then((w) => [w.port, w.token]), [9256, 'tablet-token']);
      // The PC's form, left alone since its save, shows what runs now.
      await waitFor(async () => (await input(pc, 'token').inputValue()) === 'tablet-token' && (await input(pc, 'port').inputValue()) === '9256', 'the PC\'s form following the tablet');
      await shot(tablet, 'settings-changed-elsewhere');

      // A theme chosen on the tablet reaches the PC at once and redraws nothing there: a field being typed in keeps its text.
      await input(pc, 'token').fill('typing');
      const theme = (p) => p.locator('select[name="theme"]');
      const other = themeBefore === 'light' ? 'dark' : 'light';
      await theme(tablet).selectOption(other);
      await waitFor(async () => (await pc.evaluate(() => document.documentElement.dataset.theme)) === other && (await theme(pc).inputValue()) === other, 'the PC in the tablet\'s theme');
      assert.equal(await input(pc, 'token').inputValue(), 'typing', 'a field being typed in keeps its text');
    } finally {
      await api('PATCH', '/api/settings', { ui: { theme: themeBefore } });
      await api('POST', '/api/wsapi', { enabled: before.enabled, port: before.port, token: before.token });
      await pc.close();
      await tablet.close();
    }
  });
}

// ---- a saved change takes effect at once, or the page says why not ----
if (GROUP === 'saved') {
  const FADER_1 = '/audio/mixers/0/faders/1/fader';
  const setsOn = async (i) => (await probe('GET', `/dhd/requests?more=${i}&method=set&path=${encodeURIComponent(FADER_1)}`)).length;
  const coreListed = async (id) => (await apiGet('/api/cores')).find((c) => c.id === id);

  test('a core added through the API connects with no page open; moved to another console, every command reaches only the new one and its card shows the new serial; a change of kind asks and drops the old console\'s state', async () => {
    const more = await probe('GET', '/dhd/more');
    await probe('POST', '/dhd/serial', { index: 0, serial: 'DHD-OLD-0' });
    await probe('POST', '/dhd/serial', { index: 1, serial: 'DHD-NEW-1' });
    assert.equal((await api('POST', '/api/cores', { id: 'mv', label: 'Moving desk', host: more[0], connMode: 'dhd', type: 'dhd', sortOrder: 9 })).status, 200);
    const t0 = Date.now();
    await waitFor(async () => {
      const c = await coreListed('mv');
      return c?.connected && c.serial === 'DHD-OLD-0';
    }, 'the added core to connect with no page open', 5000);
    console.log(`# a core added through the API was connected after ${Date.now() - t0} ms, no page open`);
    assert.equal((await api('POST', '/api/matrix/favorite', { coreId: 'mv', faderId: 1, favorite: true })).status, 200);

    assert.equal((await api('PUT', '/api/cores/mv', { host: more[1] })).status, 200);
    const oldSets = await setsOn(0);
    assert.notEqual((await coreListed('mv')).serial, 'DHD-OLD-0', 'the old console\'s serial went with the save');
    await waitFor(async () => (await api('POST', '/api/dhd/mv/fader', { id: 1, db: -12 })).status === 200, 'a web command to be taken', 5000);
    await waitFor(async () => (await setsOn(1)) > 0, 'the new console to get the web command', 5000);
    // The control API's virtual mixer numbers the favourites from 1 in their order.
    const row = (await apiGet('/api/matrix')).favorites.findIndex((f) => f.coreId === 'mv' && f.faderId === 1) + 1;
    assert.ok(row > 0, 'the favourite is listed');
    const answer = await waitFor(async () => {
      const r = await probe('POST', '/control/set', { path: `/audio/mixers/0/faders/${row}/fader`, payload: -20 });
      return r.success === true && r;
    }, 'the control API set to be taken', 5000);
    assert.equal(answer.success, true);
    await waitFor(async () => (await probe('GET', `/dhd/requests?more=1&method=set&path=${encodeURIComponent(FADER_1)}`)).includes(-20), 'the new console to get the control API set', 5000);
    assert.equal(await setsOn(0), oldSets, 'the old console got nothing after the save');

    const page = await newPage();
    await view(page, 'consoles');
    const card = page.locator('[data-core="mv"]');
    await card.locator('[data-field="serial"]', { hasText: 'DHD-NEW-1' }).waitFor();
    assert.equal(await card.locator('[data-field="serial"]', { hasText: 'DHD-OLD-0' }).count(), 0);

    // Another kind is another console: asked first; then its favourites and the old
    // console's serial go.
    await card.locator('[data-action="edit"]').click();
    const form = card.locator('form[data-form="edit-mv"]');
    await form.locator('[name="connMode"]').selectOption('ember');
    await form.locator('[name="host"]').fill(await probe('GET', '/ember/more'));
    await answering(true, () => form.locator('button[type="submit"]').click());
    assert.equal(asked.at(-1), en['core.confirmKind'].replace('{name}', 'Moving desk').replace('{from}', 'DHD').replace('{to}', 'Ember+'));
    await expectResult(card, 'ok', en['act.saved']);
    assert.equal((await coreListed('mv')).connMode, 'ember');
    assert.ok(!(await apiGet('/api/matrix')).favorites.some((f) => f.coreId === 'mv'), 'the old console\'s favourite went');
    await card.locator('.badge', { hasText: 'Ember+' }).waitFor();
    assert.equal(await card.locator('[data-field="serial"]').count(), 0, 'no serial of the old console');
    await shot(page, 'consoles-kind-changed');
    await page.close();
  });

  test('the studio\'s language reaches an open page at once and stays after a reload; a preset\'s date is in its form on an en-US browser', async () => {
    const page = await newPage(SIZES[0], { locale: 'en-US' });
    await view(page, 'matrix');
    await page.locator('nav.tabs a[data-view="overview"]', { hasText: en['nav.overview'] }).waitFor();
    try {
      assert.equal((await api('PATCH', '/api/settings', { ui: { lang: 'it' } })).status, 200);
      // Chosen elsewhere: this page follows without a reload.
      await page.locator('nav.tabs a[data-view="overview"]', { hasText: it['nav.overview'] }).waitFor({ timeout: 5000 });
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'it');
      await page.locator('[name="preset-name"]').fill('Mattina');
      await page.locator('form[data-form="preset-save"] button').click();
      const row = page.locator('[data-preset="Mattina"]');
      await row.waitFor();
      const createdAt = (await apiGet('/api/mapper-presets')).find((p) => p.name === 'Mattina').createdAt;
      const [italian, american] = await page.evaluate((at) => [new Date(at).toLocaleString('it'), new Date(at).toLocaleString('en-US')], createdAt);
      assert.notEqual(italian, american);
      await row.locator('td', { hasText: italian }).waitFor();
      assert.equal(await row.locator('td', { hasText: american }).count(), 0, 'no US date on an Italian page');
      await page.reload();
      await page.locator('nav.tabs a[data-view="overview"]', { hasText: it['nav.overview'] }).waitFor();
      await shot(page, 'matrix-preset-date-it');
    } finally {
      await api('DELETE', '/api/mapper-presets/Mattina');
      await api('PATCH', '/api/settings', { ui: { lang: '' } });
      await page.close();
    }
  });

  test('a control API moved onto a port another program holds is not saved, says why where it was saved, and the running one keeps serving', async () => {
    const before = await apiGet('/api/wsapi');
    const held = await probe('POST', '/port/hold');
    const page = await newPage(SIZES[0], { locale: 'de-DE' });
    await view(page, 'settings');
    const form = page.locator('form[data-form="wsapi"]');
    await form.locator('[name="enabled"]').check();
    await form.locator('[name="port"]').fill(String(held));
    await form.locator('button[type="submit"]').click();
    const cause = de['svc.apiPortInUse'].replace('{port}', held);
    await expectResult(form.locator('..'), 'bad', de['api.notSaved'].replace('{cause}', cause));
    assert.equal(await form.locator('..').locator('.result.ok').count(), 0, 'no ✓');
    assert.deepEqual(await apiGet('/api/wsapi'), { ...before, running: true }, 'nothing stored, the old port running, no cause');
    // A controller on the old port is still answered.
    assert.equal((await probe('POST', '/control/set', { path: '/audio/mixers/0/faders/999/fader', payload: -20 })).msgID, 1);
    await page.locator('#wsapi-running.ok').waitFor();
    assert.equal(await page.locator('#wsapi-cause').isHidden(), true, 'no cause under the panel');
    await view(page, 'overview');
    assert.equal(await page.locator('section.problems li[data-problem="wsapi"]').count(), 0, 'nothing under Needs attention');
    await shot(page, 'overview-control-api-port-refused-de');
    await page.close();
  });

  test('a route set from a mapped surface asks first, every view shows it on both, and one surface move reaches both the console and the peer', async () => {
    await probe('POST', '/rtp/connect');
    await waitFor(async () => (await apiGet('/api/devices')).usb.some((d) => d.name === 'Playout PC'), 'the RTP peer to be listed', 20000);
    await waitFor(async () => (await probe('GET', '/rtp/lines')).includes('synced'), 'the peer to sync', 20000);
    const page = await newPage();
    await view(page, 'routing');
    await page.locator('[name="kindA"]').selectOption('usb');
    await page.locator('[name="nameA"]').fill(SURFACE);
    await page.locator('[name="kindB"]').selectOption('rtp');
    await page.locator('[name="nameB"]').fill('Playout PC');
    const names = `USB ${SURFACE}`;
    // Called off: nothing set.
    await answering(false, () => page.locator('form button[type="submit"]').click());
    assert.equal(asked.at(-1), en['rt.confirmBoth'].replace('{names}', names));
    await expectResult(page.locator('main'), 'note', en['rt.notSet']);
    assert.deepEqual(await apiGet('/api/routing'), []);
    await answering(true, () => page.locator('form button[type="submit"]').click());
    await expectResult(page.locator('main'), 'ok', en['rt.setBoth'].replace('{names}', names));
    assert.equal((await apiGet('/api/surface')).find((s) => s.name === SURFACE).routeTo, 'Mapper', 'still on the mapping');
    const both = en['sf.alsoRouted'].replace('{names}', 'RTP Playout PC');
    await view(page, 'overview');
    await page.locator('tr', { hasText: SURFACE }).locator('[data-field="route"]', { hasText: both }).waitFor();
    await page.locator('tr', { hasText: SURFACE }).locator('.badge.ok', { hasText: en['mapped.yes'] }).waitFor();
    await view(page, 'surfaces');
    await page.locator('[data-device]', { hasText: SURFACE }).first().locator('[data-field="route"]', { hasText: both }).waitFor();
    await shot(page, 'surfaces-mapped-and-routed');

    // One fader move, touched as a hand does, reaches both ends the pages show.
    const consoleSets = (await probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent(FADER_1)}`)).length;
    const peerLines = (await probe('GET', '/rtp/lines')).length;
    await probe('POST', '/surface/send', { bytes: [0x90, 104, 127] });
    await probe('POST', '/surface/send', { bytes: [0xe0, 0x00, 0x40] });
    await probe('POST', '/surface/send', { bytes: [0x90, 104, 0] });
    await waitFor(async () => (await probe('GET', '/rtp/lines')).slice(peerLines).some((l) => l === 'midi E0 00 40'), 'the peer to get the move');
    await waitFor(async () => (await probe('GET', `/dhd/requests?method=set&path=${encodeURIComponent(FADER_1)}`)).length > consoleSets, 'the console to get the move');

    // Cleared, the views say only what is left.
    await view(page, 'routing');
    await page.locator(`[data-route="usb:${SURFACE}"] [data-action="clear"]`).click();
    await waitFor(async () => (await apiGet('/api/routing')).length === 0, 'the route cleared');
    await view(page, 'surfaces');
    await page.locator('[data-device]', { hasText: SURFACE }).first().locator('.badge.ok', { hasText: en['sf.mapped'] }).waitFor();
    await waitFor(async () => (await page.locator('[data-field="route"]').count()) === 0, 'the view to show the surface on the mapping only');
    await page.close();
  });

  test('on stored cores whose ids hold "#", "/../" or a trailing space, the page\'s fader moves and Deletes reach that core only', async () => {
    const more = await probe('GET', '/dhd/more');
    const dhd = (id, host) => ({ id, label: `Desk ${id.trim()}`, host, connMode: 'dhd', type: 'dhd', sortOrder: 20 });
    // d3 and d5 on consoles of their own; the odd ids share another, each moving its own fader.
    const odd = [['zz/../d5', 1], ['d3#x', 2], ['d3 ', 0]];
    await probe('POST', '/service/stored-cores', { cores: [dhd('d3', more[2]), dhd('d5', more[3]), ...odd.map(([id]) => dhd(id, more[4]))] });
    await waitFor(async () => {
      const cores = await apiGet('/api/cores');
      return ['d3', 'd5', ...odd.map(([id]) => id)].every((id) => cores.find((c) => c.id === id)?.connected);
    }, 'the stored cores to connect', 10000);
    const faderSets = async (i, fader) => probe('GET', `/dhd/requests?more=${i}&method=set&path=${encodeURIComponent(`/audio/mixers/0/faders/${fader}/fader`)}`);
    const untouched = async () => {
      for (const i of [2, 3]) for (const fader of [1, 2]) assert.deepEqual(await faderSets(i, fader), [], `console ${i} (d3/d5) got no fader ${fader} set`);
    };

    const page = await newPage();
    for (const [id, fader] of odd.filter(([, f]) => f)) {
      await view(page, `mixer/${encodeURIComponent(id)}`);
      await waitFor(async () => (await page.locator('#mixer-core').inputValue()) === id, `the mixer on ${id}`);
      await page.locator(`[data-strip="${fader}"] .db`, { hasText: /\d/ }).waitFor();
      await page.locator(`[data-strip="${fader}"] .fader`).focus();
      await page.keyboard.press('Home');
      await waitFor(async () => (await faderSets(4, fader)).includes(0), `${id}'s console to get fader ${fader} at 0 dB`, 5000);
    }
    await untouched();

    await view(page, 'consoles');
    for (const [id] of odd) {
      const card = page.locator(`main [data-core="${id}"]`);
      await card.locator('[data-action="delete"]').click();
      await card.waitFor({ state: 'detached' });
      await waitFor(async () => !(await apiGet('/api/cores')).some((c) => c.id === id), `${id} deleted`);
    }
    const left = await apiGet('/api/cores');
    for (const id of ['d3', 'd5']) assert.ok(left.find((c) => c.id === id)?.connected, `${id} is kept, on its console`);
    assert.ok(!left.some((c) => odd.some(([o]) => o === c.id)), 'each odd core went');
    await untouched();
    for (const id of ['d3', 'd5']) await page.locator(`main [data-core="${id}"]`).waitFor();
    await page.close();
  });
}

// ---- the test panel: each result shows by the control used, in view ----
if (GROUP === 'panel') {
  // The result line of the card that holds `control`, once it says `text`: inside the
  // window below the top bar, in the same card, and its distance below the control in px.
  async function resultBy(page, control, text) {
    const card = page.locator('section.panel', { has: control });
    const result = card.locator('.result.ok', { hasText: new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) });
    await result.first().waitFor({ timeout: 15000 });
    const r = await result.first().boundingBox();
    const c = await control.boundingBox();
    const { height } = page.viewportSize();
    // The top bar stays at the top of the window and covers what scrolls under it.
    const bar = await page.locator('#topbar').boundingBox();
    const top = bar.y + bar.height;
    assert.ok(r.y >= top && r.y + r.height <= height, `the result "${text}" is in view (top ${Math.round(r.y)} px, the window shows ${Math.round(top)} to ${height} px)`);
    return Math.round(r.y - (c.y + c.height));
  }

  test('test panel at 1280x800: every card\'s result shows below the control used and in view', async () => {
    const page = await newPage(SIZES[0]);
    await view(page, 'test');
    await page.locator('#test-state .badge.ok', { hasText: en['tp.detected'] }).waitFor();
    // The selector says "first surface": the state names it, by its name and no port index.
    const named = page.locator('#test-state [data-field="surface"]');
    await named.waitFor();
    assert.equal(await named.textContent(), en['tp.surfaceIs'].replace('{name}', SURFACE));
    assert.ok(!/\d/.test((await page.locator('#test-state p').first().textContent()).replace(SURFACE, '')), 'no port number in the state line');
    await page.locator('#test-port').selectOption({ label: SURFACE });
    await page.locator('#test-state .badge.ok', { hasText: en['tp.detected'] }).waitFor();
    await waitFor(async () => (await named.count()) === 0, 'the name said once, by the selector');
    await page.locator('#test-port').selectOption('');
    await named.waitFor();
    const write = page.locator('form[data-form="display"] button[type="submit"]');
    const range = (sel, value) => async () => {
      await page.locator(sel).fill(value);
      await page.locator(sel).dispatchEvent('change');
    };
    // [what, the control used, how, the result, how far below the control it may be: the
    // rows of its own group of controls at most]
    const cases = [
      ['LED', page.locator('[data-led="24"]'), () => page.locator('[data-led="24"]').click(), en['tp.sent'], 80],
      ['fader', page.locator('[data-fader-ch="7"]'), range('[data-fader-ch="7"]', '8000'), en['tp.sent'], 120],
      ['meter', page.locator('[data-meter-ch="7"]'), range('[data-meter-ch="7"]', '6'), en['tp.sent'], 80],
      ['display text', write, async () => {
        await page.locator('form[data-form="display"] [name="text"]').fill('ON AIR');
        await write.click();
      }, en['tp.sent'], 40],
      ['timecode', page.locator('form[data-form="timecode"] button[type="submit"]'), async () => {
        await page.locator('form[data-form="timecode"] [name="timecode"]').fill('0102030405');
        await page.locator('form[data-form="timecode"] button[type="submit"]').click();
      }, en['tp.sent'], 40],
      ['colours', page.locator('[data-action="colors"]'), () => page.locator('[data-action="colors"]').click(), en['tp.sent'], 40],
      ['MCU command', page.locator('form[data-form="mcu"] button'), async () => {
        await page.locator('form[data-form="mcu"] [name="cmd"]').selectOption('version');
        await page.locator('form[data-form="mcu"] button').click();
      }, en['tp.cmdSent'].replace('{cmd}', 'version'), 40],
      // Below the other button of its row, where the card is too narrow for both.
      ['re-initialising', page.locator('[data-action="init"]'), () => page.locator('[data-action="init"]').click(), en['tp.initDone'], 60],
      ['re-initialising all', page.locator('[data-action="reinit-all"]'), () => page.locator('[data-action="reinit-all"]').click(), en['tp.reinitDone'], 40],
    ];
    const far = [];
    for (const [what, control, run, text, most] of cases) {
      // The control at the window's lower edge, as a user who scrolled just far enough to
      // reach it: what shows below it must come into view.
      await control.evaluate((el) => window.scrollBy(0, el.getBoundingClientRect().bottom - window.innerHeight + 2));
      await clearResults(page);
      await run();
      const below = await resultBy(page, control, text);
      console.log(`# ${what}: the result shows ${below} px below the control`);
      if (below < -4 || below > most) far.push(`${what}: ${below} px below the control (at most ${most})`);
    }
    assert.deepEqual(far, []);
    await shot(page, 'test-results-in-view');
  });

  test('test panel: a surface unplugged is shown not connected, and a display write to it is not sent nor shown as displayed', async () => {
    const page = await newPage(SIZES[0], { locale: 'es-ES' });
    await view(page, 'test');
    await page.locator('#test-state .badge.ok', { hasText: es['tp.detected'] }).waitFor();
    await probe('POST', '/surface/main', { present: false });
    try {
      await waitFor(async () => (await apiGet('/api/icon/state')).connected === false, 'the service to see the surface gone', 20000);
      await page.locator('[data-action="refresh"]').click();
      await page.locator('#test-state [data-state="not-connected"]', { hasText: es['tp.notConnected'] }).waitFor();
      assert.equal(await page.locator('#test-state .badge.ok').count(), 0, 'no ✓ for a surface not connected');
      const write = page.locator('form[data-form="display"] button[type="submit"]');
      await page.locator('form[data-form="display"] [name="text"]').fill('EN EL AIRE');
      await write.click();
      const card = page.locator('section.panel', { has: write });
      await expectResult(card, 'bad', es['svc.surfaceNotConnected']);
      assert.equal(await card.locator('.result.ok').count(), 0, 'no ✓ Sent');
      assert.ok(!(await page.locator('[data-lcd]').textContent()).includes('EN EL AIRE'), 'nothing shown as displayed');
      assert.ok(!(await apiGet('/api/icon/state')).lcdLine0.includes('EN EL AIRE'));
      await shot(page, 'test-surface-not-connected-es');
    } finally {
      await probe('POST', '/surface/main', { present: true });
    }
    await waitFor(async () => (await apiGet('/api/icon/state')).connected === true, 'the surface to be back', 20000);
    await page.close();
  });

  test('test panel: display text outside plain ASCII goes in base letters or ?, and the page says so where the user types and which characters became ?', async () => {
    for (const [lang, table] of [['en', en], ['de', de]]) {
      const page = await newPage(SIZES[0], { locale: lang === 'de' ? 'de-DE' : 'en-US' });
      await view(page, 'test');
      await page.locator('#test-state .badge.ok', { hasText: table['tp.detected'] }).waitFor();
      const text = page.locator('form[data-form="display"] [name="text"]');
      // The hint belongs to the field: it is what a screen reader reads with it, too.
      const hint = page.locator(`#${await text.getAttribute('aria-describedby')}`);
      assert.equal(await hint.textContent(), table['tp.asciiHint']);
      assert.ok(await hint.isVisible(), 'the hint shows by the field');

      const from = await surfaceCount();
      await text.fill('Grüße aus Köln 日本');
      const write = page.locator('form[data-form="display"] button[type="submit"]');
      await write.click();
      const said = table['tp.sentBlanks'].replace('{chars}', '日 本');
      const below = await resultBy(page, write, said);
      assert.ok(below >= -4 && below <= 40, `the result shows by the button (${below} px below it)`);
      // What the surface gets: plain ASCII, base letters for accented ones, one ? a character.
      await surfaceGot(from, (x) => x.startsWith('F0') && x.includes(ascii('Grusse aus Koln ??')), 'the display text');
      // A text whose every letter has its base letters says only that it was sent.
      await text.fill('Grüße aus Köln');
      await write.click();
      await resultBy(page, write, table['tp.sent']);
      assert.equal(await page.locator('.result', { hasText: said }).count(), 0);
      await page.close();
    }
  });
}

// ---- a German page: its own checks of the fields, and every failure said in German ----
if (GROUP === 'german') {
  const fill = (text, values = {}) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]));
  // The English words of the same text that the German one shows: none may be there.
  // Words German uses too ("in", "Host", "Port", "MiB"), the file and section names and
  // the letter ranges "A-Z", "a-z" are no English, nor the values the text names.
  const englishIn = (shown, english, values = {}) => {
    const named = new Set(Object.values(values).flatMap((v) => wordsOf(String(v))));
    const words = new Set(wordsOf(english).filter((w) => !germanWords.has(w) && !named.has(w) && !/^[A-Za-z]-[A-Za-z]$/.test(w)));
    return wordsOf(shown).filter((w) => words.has(w));
  };
  const check = (rule, key, values = {}) => {
    const said = fill(de[key], { field: de[rule.field], ...values });
    const english = fill(en[key], { field: en[rule.field], ...values });
    return rule.allowed
      ? { de: `${said} ${fill(de['form.allowed'], { allowed: de[rule.allowed] })}`, en: `${english} ${fill(en['form.allowed'], { allowed: en[rule.allowed] })}`, values }
      : { de: said, en: english, values };
  };
  // The form was sent to the page (no browser bubble stopped it): its result line holds
  // the German text; the field is marked and has the focus.
  async function refusedInGerman(page, form, result, fieldSel, text, what) {
    assert.equal(await form.evaluate((f) => f.noValidate), true, `${what}: the page checks the form itself`);
    await expectResult(result.locator('..'), 'bad', text.de);
    assert.deepEqual([await result.getAttribute('class'), await result.textContent()], ['result bad', text.de], what);
    assert.deepEqual(englishIn(text.de, text.en, text.values), [], `${what}: English words in “${text.de}”`);
    const field = form.locator(fieldSel);
    assert.deepEqual(await field.evaluate((el) => [el.getAttribute('aria-invalid'), document.activeElement === el]), ['true', true], `${what}: the field is marked and focused`);
  }
  let page;

  test('core form: an empty id, an id with umlauts and the id ".." are refused in German, naming the allowed characters', async () => {
    assert.equal((await api('PATCH', '/api/settings', { ui: { lang: 'de' } })).status, 200);
    page = await newPage();
    await view(page, 'consoles');
    await page.locator('html[lang="de"]').waitFor();
    const form = page.locator('form[data-form="add"]');
    const result = page.locator('section[aria-labelledby="core-add"] > .result');
    const coresBefore = await apiGet('/api/cores');
    await form.locator('[name="host"]').fill('10.0.0.9:80');
    await form.locator('button[type="submit"]').click();
    await refusedInGerman(page, form, result, '[name="id"]', check(RULES.coreId, 'form.required'), 'empty id');
    await form.locator('[name="id"]').fill('Grüße');
    await form.locator('button[type="submit"]').click();
    await refusedInGerman(page, form, result, '[name="id"]', check(RULES.coreId, 'form.badChar', { char: 'ü' }), 'id with umlauts');
    // A browser would drop these from the core's addresses: it could be neither saved again nor deleted.
    await form.locator('[name="id"]').fill('..');
    await form.locator('button[type="submit"]').click();
    await refusedInGerman(page, form, result, '[name="id"]', check(RULES.coreId, 'form.reserved', { value: '..' }), 'id ".."');
    assert.deepEqual(await apiGet('/api/cores'), coresBefore, 'no core was added');
    await shot(page, 'core-id-umlauts-de');
  });

  test('preset name with umlauts: refused in German, naming the allowed characters', async () => {
    await view(page, 'matrix');
    const form = page.locator('form[data-form="preset-save"]');
    const presetsBefore = await apiGet('/api/mapper-presets');
    const result = page.locator('section[aria-labelledby="pr-title"] > .result');
    await form.locator('[name="preset-name"]').fill('Früh Show');
    await form.locator('button[type="submit"]').click();
    await refusedInGerman(page, form, result, '[name="preset-name"]', check(RULES.presetName, 'form.badChar', { char: 'ü' }), 'preset name with umlauts');
    assert.deepEqual(await apiGet('/api/mapper-presets'), presetsBefore, 'no preset was saved');
  });

  test('matrix text over 1 MiB: said in German before anything is sent', async () => {
    await view(page, 'matrix');
    const matrixBefore = await apiGet('/api/matrix');
    const connections = Array.from({ length: 12000 }, (_, i) => ({ coreId: 'c1', faderId: 1, surfaceKind: 'usb', surfaceName: `${'x'.repeat(80)}${i}`, mc: 0 }));
    const text = JSON.stringify({ connections, favorites: [] });
    assert.ok(text.length > 1024 * 1024, 'the text is over 1 MiB');
    await page.locator('[data-action="text"]').click();
    await page.locator('dialog textarea').fill(text);
    await page.locator('dialog [data-action="replace"]').click();
    const said = check(RULES.matrixBody, 'form.tooLarge', { size: (text.length / (1024 * 1024)).toFixed(1) });
    await expectResult(page.locator('dialog'), 'bad', said.de);
    assert.equal(await page.locator('dialog .result.bad').textContent(), said.de);
    assert.deepEqual(englishIn(said.de, said.en), [], `English words in “${said.de}”`);
    assert.equal(await page.locator('dialog textarea').getAttribute('aria-invalid'), 'true');
    assert.deepEqual(await apiGet('/api/matrix'), matrixBefore, 'the matrix is as it was');
    await page.locator('dialog button', { hasText: de['act.close'] }).click();
  });

  test('feedback: an empty message, then the mail server down, both said in German', async () => {
    await probe('POST', '/service/restart', { feedbackMailDown: true });
    try {
      await page.goto(`${BASE}/#settings`);
      await page.locator('html[lang="de"]').waitFor();
      const form = page.locator('form[data-form="feedback"]');
      const result = page.locator('section[aria-labelledby="st-fb"] > .result');
      await form.locator('button[type="submit"]').click();
      await refusedInGerman(page, form, result, '[name="message"]', check(RULES.feedbackMessage, 'form.required'), 'empty message');
      await form.locator('[name="message"]').fill('Die Pegel frieren ein.');
      await form.locator('button[type="submit"]').click();
      const said = { de: fill(de['fb.mailRefused'], { address: '127.0.0.1:1' }), en: fill(en['fb.mailRefused'], { address: '127.0.0.1:1' }) };
      await expectResult(result.locator('..'), 'bad', said.de);
      assert.equal(await result.textContent(), said.de);
      assert.deepEqual(englishIn(said.de, said.en), [], `English words in “${said.de}”`);
      assert.deepEqual(await englishOn(page, 'settings with the mail server down'), []);
      await shot(page, 'feedback-mail-down-de');
    } finally {
      await probe('POST', '/service/restart', { feedbackMailDown: false });
    }
  });

  after(async () => {
    await api('PATCH', '/api/settings', { ui: { lang: 'en' } }).catch(() => {});
  });
}

// ---- long names keep to their place, whole on hover; names shown are the ones people gave ----
if (GROUP === 'names') {
  const LONG_LABEL = 'L'.repeat(20000);
  // The widest a box may be and still keep to the page: its right edge inside the window.
  const overflow = (page) => page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: innerWidth }));
  const keptToPage = async (page, what) => {
    const o = await overflow(page);
    assert.ok(o.page <= o.window, `${what}: the page is ${o.page} px wide in a window of ${o.window} px`);
  };
  // Every cut name in scope: what hovering it shows (its own title, or the title of the pill
  // it names), and how far it passes the right edge of its card or bar (in the matrix, which
  // scrolls, of the 24 rem a name may take there).
  const cutNames = (page, scope) => page.locator(`${scope} .cut`).evaluateAll((els) => els.map((el) => {
    const box = el.getBoundingClientRect();
    const place = el.closest('.matrix-wrap, .panel, .topbar, dialog');
    const over = place?.matches('.matrix-wrap') ? box.width - 24 * 16 : box.right - (place ?? document.body).getBoundingClientRect().right;
    return { text: el.textContent, hover: el.closest('[title]')?.title ?? '', over };
  }));

  test('a 20,000-character label is refused with the limit named; one from a console is cut on every view, the page no wider than its window and each strip as wide as the others', async () => {
    const refused = await api('POST', '/api/cores', { id: 'long', label: LONG_LABEL });
    assert.deepEqual(refused, { status: 400, body: { error: 'label may be at most 64 characters' } });
    assert.equal((await apiGet('/api/cores')).some((c) => c.id === 'long'), false, 'nothing stored');

    // The longest a label may be, without a space to break at, and a channel label from the console of any length.
    const label = 'S'.repeat(64);
    assert.equal((await api('PUT', '/api/cores/c1', { label })).status, 200);
    await probe('POST', '/dhd/push', { index: 2, fields: JSON.stringify({ label: LONG_LABEL }) });
    await waitFor(async () => (await apiGet('/api/cores')).find((c) => c.id === 'c1').channels.some((f) => f.label === LONG_LABEL), 'the console\'s label listed');
    // A surface named by a device's name of the longest the service keeps.
    const device = 'D'.repeat(256);
    assert.equal((await api('POST', '/api/surface', { portIn: 7, portOut: 7, kind: 'usb', name: device })).status, 200);

    for (const size of SIZES) {
      const page = await newPage(size);
      await view(page, 'mixer/c1');
      const strip = page.locator('[data-strip="2"]');
      await strip.locator('.label', { hasText: 'LLLL' }).waitFor();
      assert.equal(await strip.locator('.label').getAttribute('title'), LONG_LABEL, 'the whole label on hover');
      const widths = await page.locator('[data-strip]').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().width));
      assert.ok(Math.max(...widths) - Math.min(...widths) < 1, `strips of one width: ${widths}`);
      await keptToPage(page, `mixer at ${size}`);

      for (const name of ['overview', 'consoles', 'matrix', 'surfaces', 'routing', 'test']) {
        await view(page, name);
        await page.locator('.topbar [data-core="c1"]').waitFor();
        if (name === 'consoles') await page.locator('[data-core="c1"] details summary').click();
        if (name === 'matrix') await page.locator(`[data-row="c1|2"]`).waitFor();
        await keptToPage(page, `${name} at ${size}`);
        for (const c of await cutNames(page, 'body')) {
          assert.ok(c.hover.includes(c.text), `${name}: the whole name on hover: ${c.hover.slice(0, 80)} for ${c.text.slice(0, 80)}`);
          assert.ok(c.over <= 1, `${name}: "${c.text.slice(0, 40)}…" passes its place by ${c.over} px`);
        }
        // Each long name shown is cut, not shown whole.
        for (const whole of [label, LONG_LABEL, device]) {
          const shown = await page.locator('body').evaluate((body, w) => [...body.querySelectorAll('*')].filter((el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.includes(w)) && !el.closest('.cut, option, .sr-only, [data-strip] .label, dialog:not([open])')).map((el) => el.tagName), whole);
          assert.deepEqual(shown, [], `${name}: ${whole.length} characters shown uncut`);
        }
      }
      const bar = await page.locator('.topbar').evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
      assert.ok(bar.scroll <= bar.client, `the top bar keeps to its width: ${JSON.stringify(bar)}`);
      await shot(page, `names-${size[0]}`);
      await page.close();
    }
  });

  test('peers that give one session name, or none, each have a card of their own that says so', async () => {
    await probe('POST', '/rtp/bare', { name: 'Twin', port: 5030 });
    await probe('POST', '/rtp/bare', { name: 'Twin', port: 5032 });
    await probe('POST', '/rtp/bare', { name: '', port: 5034 });
    const page = await newPage();
    await view(page, 'surfaces');
    const card = (name) => page.locator('[data-device]', { has: page.locator('h2', { hasText: new RegExp(`^${name.replace(/[()]/g, '\\$&')}$`) }) });
    const shared = en['sf.sharedName'].replace('{name}', 'Twin');
    for (const name of ['Twin', 'Twin (2)']) await card(name).locator('[data-field="nameNote"]', { hasText: shared }).waitFor({ timeout: 20000 });
    await card('127.0.0.1:5034').locator('[data-field="nameNote"]', { hasText: en['sf.noSessionName'] }).waitFor();
    await shot(page, 'surfaces-peers-named-alike');

    // Once the other twin has gone, the one left keeps its name, and the note goes.
    await probe('POST', '/rtp/bare', { port: 5030, present: false });
    await card('Twin (2)').locator('[data-field="nameNote"]').waitFor({ state: 'detached' });
    assert.ok((await apiGet('/api/devices')).usb.some((d) => d.name === 'Twin (2)'));
    for (const port of [5032, 5034]) await probe('POST', '/rtp/bare', { port, present: false });
    await page.close();
  });

  test('a 128-character preset name keeps the table\'s buttons inside its panel; View names each channel as the matrix does, and a deleted core in words with its id', async () => {
    const name = 'P'.repeat(128);
    assert.equal((await api('POST', '/api/mapper-presets', { name })).status, 200);
    const page = await newPage();
    await view(page, 'matrix');
    const row = page.locator(`[data-preset="${name}"]`);
    await row.waitFor();
    const panel = await page.locator('section.panel', { has: page.locator('#presets') }).boundingBox();
    for (const action of ['load', 'view', 'delete']) {
      const b = await row.locator(`[data-action="${action}"]`).boundingBox();
      assert.ok(b.x >= panel.x && b.x + b.width <= panel.x + panel.width, `${action} inside the panel: ${JSON.stringify(b)} in ${JSON.stringify(panel)}`);
    }
    assert.equal(await row.locator('.cut').getAttribute('title'), name);
    await keptToPage(page, 'matrix with a long preset name');

    // The matrix names its row "<core label> #2 Mic 1" (fader id 1, counted from 1): the preset's view says the same.
    const core = (await apiGet('/api/cores')).find((c) => c.id === 'c1').label;
    const matrixName = await page.locator('[data-row="c1|1"] th .cut').getAttribute('title');
    assert.equal(matrixName, `${core} #2 Mic 1`);
    await row.locator('[data-action="view"]').click();
    const shown = page.locator('dialog[open] [data-connection="c1|1"] td');
    await shown.first().waitFor();
    assert.deepEqual(await shown.allTextContents(), [core, '#2 Mic 1', SURFACE, '1']);
    await page.keyboard.press('Escape');

    // A core deleted after the preset was saved: said in words, with its id, not as a number from 0.
    const more = await probe('GET', '/ember/more');
    assert.equal((await api('POST', '/api/cores', { id: 'ember-rack', label: 'Ember Rack', host: more, connMode: 'ember', type: 'ember' })).status, 200);
    assert.equal((await api('POST', '/api/matrix/connect', { coreId: 'ember-rack', faderId: 0, surfaceKind: 'usb', surfaceName: SURFACE, mc: 3 })).status, 200);
    await page.locator('[data-row="ember-rack|0"] th .cut[title^="Ember Rack #1"]').waitFor();
    const withRack = 'With rack';
    assert.equal((await api('POST', '/api/mapper-presets', { name: withRack })).status, 200);
    assert.equal((await api('DELETE', '/api/cores/ember-rack')).status, 200);
    await page.reload();
    const deleted = en['nm.deletedCore'].replace('{id}', 'ember-rack');
    const index = en['nm.deletedChannel'].replace('{id}', '0');
    await page.locator('[data-row="ember-rack|0"] th .cut').filter({ hasText: deleted }).waitFor();
    assert.equal(await page.locator('[data-row="ember-rack|0"] th .cut').getAttribute('title'), `${deleted} ${index}`);
    await page.locator(`[data-preset="${withRack}"] [data-action="view"]`).click();
    const gone = page.locator('dialog[open] [data-connection="ember-rack|0"] td');
    await gone.first().waitFor();
    assert.deepEqual(await gone.allTextContents(), [deleted, index, SURFACE, '4']);
    await page.keyboard.press('Escape');

    // The mixer and the core's card count a DHD console's channels from 1 too (fader ids 1, 2, 10).
    await view(page, 'mixer/c1');
    await page.locator('[data-strip="10"] .chan').waitFor();
    assert.deepEqual(await page.locator('[data-strip] .chan').allTextContents(), ['#2', '#3', '#11']);
    await view(page, 'consoles');
    await page.locator('[data-core="c1"] details summary').click();
    assert.deepEqual((await page.locator('[data-core="c1"] details li .num').allTextContents()).map((n) => n.trim()), ['#2', '#3', '#11']);
    await page.close();
  });

  test('a channel the console marked offline, one it lists no more and a fader of unknown unit are said so on a tablet and a phone, and send nothing; one without PFL shows none; an unreadable message is counted on its core, which stays connected', async () => {
    // Of the provider's channels (ids 0-3), id 1 is offline, id 2's fader is a 0..1 range and id 3 has no PFL.
    const host = await probe('GET', '/ember/odd');
    assert.equal((await api('POST', '/api/cores', { id: 'odd', label: 'Odd rack', host, connMode: 'ember', type: 'ember', sortOrder: 9 })).status, 200);
    for (const [faderId, mc] of [[1, 5], [7, 6]])
      assert.equal((await api('POST', '/api/matrix/connect', { coreId: 'odd', faderId, surfaceKind: 'usb', surfaceName: SURFACE, mc })).status, 200);
    try {
      for (const size of [[1024, 768], [390, 844]]) {
        const page = await newPage(size, { hasTouch: true, isMobile: size[0] < 500 });
        await withoutSharedWorker(page);
        const sent = [];
        page.on('request', (r) => r.method() === 'POST' && r.url().includes('/api/ember/odd/') && sent.push(new URL(r.url()).pathname));
        await page.goto(`${BASE}/#mixer/odd`);
        await page.locator('.mixer-head [data-health="connected"]').waitFor({ timeout: 20000 });
        const offline = page.locator('[data-strip="1"]');
        const noUnit = page.locator('[data-strip="2"]');
        await offline.locator('.air [data-mark="offline"]', { hasText: en['ch.offline'] }).waitFor();
        assert.equal(await noUnit.locator('.db').textContent(), en['ch.unitUnknown'], 'words, not a level');
        assert.equal(await page.locator('[data-strip="0"] .db').textContent(), '−1.5');
        // What is drawn, not what the markup says: a channel without a PFL switch shows none to touch.
        await page.locator('[data-strip="3"] .db', { hasText: /\d/ }).waitFor();
        assert.equal(await page.locator('[data-strip="3"] button.pfl').boundingBox(), null, 'a PFL drawn on a channel without one');
        for (const drawn of ['[data-strip="3"] button.on', '[data-strip="0"] button.pfl'])
          assert.ok(await page.locator(drawn).boundingBox(), `${drawn} is drawn`);
        // The controls the service would refuse say so before they are used; used, they say why where the user acted.
        for (const part of [offline.locator('.fader'), offline.locator('button.on'), offline.locator('button.pfl'), noUnit.locator('.fader')])
          assert.equal(await part.getAttribute('aria-disabled'), 'true');
        assert.equal(await noUnit.locator('button.on').getAttribute('aria-disabled'), null, 'the switch beside a fader of unknown unit works');
        await offline.locator('button.on').click({ force: true }); // a touch on it all the same
        await expectResult(offline, 'bad', en['svc.channelOffline']);
        await noUnit.locator('.fader').focus();
        await page.keyboard.press('ArrowUp');
        await expectResult(noUnit, 'bad', en['svc.faderNoDb']);
        assert.deepEqual(sent, [], 'nothing sent for either');
        const wasOn = (await noUnit.locator('button.on').getAttribute('aria-pressed')) === 'true';
        await noUnit.locator('button.on').click();
        await expectResult(noUnit, 'ok', en[wasOn ? 'mix.onOff' : 'mix.onOn']);
        assert.deepEqual(sent, ['/api/ember/odd/on']);
        // The marks keep to their strips, and the faders of all strips stay level with each other.
        const over = await page.locator('[data-strip] .air, [data-strip] .db').evaluateAll((els) => els.map((el) => el.scrollWidth - el.clientWidth));
        assert.ok(Math.max(...over) <= 0, `a mark passes its strip: ${over}`);
        const tops = await page.locator('[data-strip] .fader').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().top));
        assert.ok(Math.max(...tops) - Math.min(...tops) < 1, `faders at ${tops}`);
        await shot(page, 'mixer-channel-marks');

        await page.goto(`${BASE}/#matrix`);
        await page.locator('[data-row="odd|1"] [data-mark="offline"]', { hasText: en['ch.offline'] }).waitFor();
        await page.locator('[data-row="odd|7"] [data-mark="gone"]', { hasText: en['ch.gone'] }).waitFor();
        assert.equal(await page.locator('[data-row="odd|7"] [data-mark="gone"]').getAttribute('title'), en['ch.goneHint']);
        assert.equal(await page.locator('[data-row="odd|0"] [data-mark], [data-row="odd|2"] [data-mark]').count(), 0);
        await shot(page, 'matrix-channel-marks');
        await page.close();
      }
    } finally {
      await api('DELETE', '/api/cores/odd');
    }

    await probe('POST', '/dhd/unreadable');
    const said = en['core.unreadable'].replace('{n}', '1').replace('{cause}', en['unread.notJson']);
    const page = await newPage();
    await view(page, 'overview');
    await page.locator('.problems [data-problem="unreadable"][data-core="c1"]', { hasText: said }).waitFor();
    await view(page, 'consoles');
    await page.locator('[data-core="c1"] [data-field="unreadable"]', { hasText: said }).waitFor();
    await page.locator('[data-core="c1"] [data-health="connected"]').waitFor();
    await page.close();
  });
}
