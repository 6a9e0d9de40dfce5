// The application shell: login, top bar, tabs and the view behind the URL hash.
import { api, get, onAuthLost } from './api.js';
import { clear, h, SLOW_MS } from './dom.js';
import { cut } from './dom.js';
import { browserLanguage, setLanguage, t } from './i18n.js';
import { coreHealth, coreStatusText, emit, inTrouble, on, pageLink, reloadQuietly, startCorePolling, startGlobalStream, state, stopStreams } from './live.js';
import { coreName, sortedCores } from './model.js';
import { keepLastView, lastView, loadPrefs } from './prefs.js';
import { serviceText } from './service-texts.js';
import { loginView } from './views/login.js';
import { overviewView } from './views/overview.js';
import { surfacesView } from './views/surfaces.js';
import { routingView } from './views/routing.js';
import { consolesView } from './views/consoles.js';
import { matrixView } from './views/matrix.js';
import { mixerView } from './views/mixer.js';
import { monitorView } from './views/monitor.js';
import { testView } from './views/testpanel.js';
import { settingsView } from './views/settings.js';

const VIEWS = [
  ['overview', 'nav.overview', overviewView],
  ['surfaces', 'nav.surfaces', surfacesView],
  ['routing', 'nav.routing', routingView],
  ['consoles', 'nav.consoles', consolesView],
  ['matrix', 'nav.matrix', matrixView],
  ['mixer', 'nav.mixer', mixerView],
  ['monitor', 'nav.monitor', monitorView],
  ['test', 'nav.test', testView],
  ['settings', 'nav.settings', settingsView],
];

const main = document.getElementById('main');
const topbar = document.getElementById('topbar');
let nav = null;
let current = null; // {name, dispose}

function route() {
  const [name, ...rest] = location.hash.replace(/^#/, '').split('/');
  return { name: VIEWS.some((v) => v[0] === name) ? name : '', arg: decodeURIComponent(rest.join('/')) };
}

function show() {
  if (!state.me?.auth) return;
  let { name, arg } = route();
  if (!name) {
    const last = lastView();
    name = VIEWS.some((v) => v[0] === last) ? last : 'overview';
    history.replaceState(null, '', `#${name}`);
  }
  document.querySelector('.core-menu')?.removeAttribute('open');
  if (current?.name === name && current.arg === arg) return;
  current?.dispose?.();
  const view = VIEWS.find((v) => v[0] === name);
  clear(main);
  const dispose = view[2](main, arg);
  current = { name, arg, dispose };
  main.dataset.view = name;
  document.title = `${t(view[1])} – Quorvanta MIDI`;
  for (const a of nav.querySelectorAll('a')) a.toggleAttribute('aria-current', a.dataset.view === name) && a.setAttribute('aria-current', 'page');
  keepLastView(name);
}

function renderChrome() {
  clear(
    topbar,
    h('a.skip', { href: '#main', onclick: (ev) => (ev.preventDefault(), main.focus()) }, t('top.skip')),
    h('a.brand', { href: '#overview' }, h('img', { src: '/quorvanta.svg', alt: '', width: 28, height: 28 }), h('span', 'Quorvanta MIDI'), h('small.num', { id: 'version' }, state.status ? `v${state.status.version}` : '')),
    h('span.pill', { id: 'link', role: 'status' }),
    h('span.pill', { id: 'preset' }),
    h('span.cores', { id: 'core-dots', 'aria-label': t('top.cores') }),
    h('span.spacer'),
    h('span', { id: 'who' }),
  );
  nav = h('nav.tabs', { 'aria-label': t('top.views') }, VIEWS.map(([name, key]) => h('a', { href: `#${name}`, 'data-view': name }, t(key))));
  topbar.after(nav);
  updateLink();
  updatePreset();
  updateCores();
  updateWho();
}

function updateLink() {
  const el = document.getElementById('link');
  if (!el) return;
  const link = pageLink();
  const word = { live: 'top.live', connecting: 'top.connecting', waiting: 'top.waiting', failing: 'top.failing' }[link] || 'top.reconnecting';
  clear(el, h(`span.dot.${link === 'live' ? 'ok' : 'warn'}`), t(word));
  el.dataset.state = link;
}

function updatePreset() {
  const el = document.getElementById('preset');
  if (!el) return;
  const name = state.matrix.preset;
  clear(el, t('top.preset'), ' ', name ? cut(name, 'strong') : h('strong', t('top.nopreset')));
}

// Beyond this many cores the dots fold into a count with a menu, so the bar stays one line.
const MAX_CORE_DOTS = 3;
const DOT = { connected: 'ok', scanning: 'warn', reconnecting: 'bad', error: 'bad', offline: '', unknown: 'unknown' };
const dotClass = (health) => `dot${DOT[health] ? ' ' + DOT[health] : ''}`;

function updateCores() {
  const el = document.getElementById('core-dots');
  if (!el) return;
  const cores = sortedCores();
  const folded = cores.length > MAX_CORE_DOTS;
  // The pills are made again only when cores come, go or are renamed; their state is
  // written into them, so a core that changes state every second takes no click away
  // from the pills beside it, and an open menu stays open with its focus.
  const sig = JSON.stringify([folded, cores.map((c) => [c.id, coreName(c)])]);
  if (el.dataset.sig !== sig) {
    el.dataset.sig = sig;
    const pills = cores.map((c) => h('a.pill', { href: `#consoles/${encodeURIComponent(c.id)}`, 'data-core': c.id }, h('span.dot'), h('span.cut', coreName(c)), h('span.sr-only')));
    const open = el.querySelector('details')?.open;
    if (!folded) clear(el, pills);
    else clear(el, h('details.core-menu', { open }, h('summary.pill', h('span.dot'), h('span.count'), h('span.badge.bad.hidden')), h('div.menu', pills)));
  }
  for (const c of cores) {
    const pill = el.querySelector(`a.pill[data-core="${CSS.escape(c.id)}"]`);
    const health = coreHealth(c.id);
    const text = coreStatusText(c.id, t);
    pill.dataset.health = health;
    pill.title = `${coreName(c)}: ${text}`;
    pill.querySelector('.dot').className = dotClass(health);
    pill.querySelector('.sr-only').textContent = text;
  }
  const summary = el.querySelector('summary');
  if (!summary) return;
  const healths = cores.map((c) => coreHealth(c.id));
  // The count shows the worst state among them.
  const worst = ['reconnecting', 'error', 'unknown', 'scanning', 'offline', 'connected'].find((x) => healths.includes(x));
  const trouble = healths.filter(inTrouble).length;
  summary.dataset.health = worst;
  summary.querySelector('.dot').className = dotClass(worst);
  summary.querySelector('.count').textContent = t('top.coreCount', { n: cores.length });
  const badge = summary.querySelector('.badge');
  badge.textContent = `⚠ ${trouble}`;
  badge.classList.toggle('hidden', !trouble);
}

function updateWho() {
  const el = document.getElementById('who');
  if (!el || !state.me) return;
  if (state.me.local) clear(el, h('span.pill', t('top.local')));
  else
    clear(
      el,
      h('span.pill', t('top.loggedin')),
      ' ',
      h('button', { type: 'button', id: 'logout', onclick: logout }, t('top.logout')),
    );
}

// The tabs of this browser share one login: a logout in one is told to the others, which
// then say why they left, before their own requests find the session gone.
const logins = typeof BroadcastChannel === 'function' ? new BroadcastChannel('quorvanta-login') : null;
if (logins) logins.onmessage = (ev) => ev.data === 'loggedout' && state.me?.auth && enterLogin('loggedoutElsewhere');

async function logout() {
  logins?.postMessage('loggedout');
  try {
    await api('POST', '/api/logout', {});
  } catch {
    // The session is gone either way.
  }
  enterLogin('loggedout');
}

function enterLogin(reason, detail) {
  stopStreams();
  current?.dispose?.();
  current = null;
  delete main.dataset.view;
  nav?.remove();
  nav = null;
  clear(topbar, h('span.brand', h('img', { src: '/quorvanta.svg', alt: '', width: 28, height: 28 }), h('span', 'Quorvanta MIDI')));
  if (state.me) state.me.auth = false;
  clear(main);
  loginView(main, { reason, detail, me: state.me, onLoggedIn: () => boot() });
}

// A page that does not reach the service says so and tries again; one whose first
// request goes unanswered says how long it has waited.
// A request left unanswered this long is asked again (its answer, if it ever comes, is
// not waited for).
const BOOT_RETRY_MS = 3000;
const BOOT_ASK_AGAIN_MS = 10000;
async function boot(since = Date.now()) {
  const waiting = setInterval(() => {
    clear(main, h('p.result.busy', { id: 'boot-state' }, t('boot.waiting', { s: Math.round((Date.now() - since) / 1000) })));
  }, SLOW_MS);
  let me;
  try {
    me = await Promise.race([get('/api/me'), new Promise((resolve) => setTimeout(resolve, BOOT_ASK_AGAIN_MS, null))]);
  } catch (e) {
    clear(main, h('p.result.bad', { id: 'boot-state' }, serviceText(e.message)), h('p.muted', { id: 'boot-retry' }, t('boot.retrying')));
    setTimeout(boot, BOOT_RETRY_MS);
    return;
  } finally {
    clearInterval(waiting);
  }
  if (!me) return boot(since);
  state.me = me;
  // The studio's language, before the login too: every browser of the studio speaks it.
  setLanguage(me.lang || browserLanguage());
  if (!state.me.auth) return enterLogin(state.me.needsPassword ? 'needsPassword' : 'required');
  await loadPrefs();
  clear(main);
  renderChrome();
  startGlobalStream();
  startCorePolling();
  for (const part of ['status', 'cores', 'matrix', 'devices', 'surfaces']) reloadQuietly(part);
  show();
}

onAuthLost((message, status) => {
  if (state.me?.auth) enterLogin(status === 403 ? 'needsPassword' : 'ended', message);
});
on('stream-closed', async () => {
  // A stream that the service refused or ended: a 401 or 403 means the login went. A page
  // that logged out meanwhile has said why already.
  try {
    const me = await get('/api/me');
    if (!me.auth && state.me?.auth) enterLogin(me.needsPassword ? 'needsPassword' : 'ended');
  } catch {
    // The service is away; the stream tries again.
  }
});
on('link', updateLink);
on('matrix', updatePreset);
on('cores', updateCores);
on('core', updateCores);
on('status', () => {
  const v = document.getElementById('version');
  if (v) v.textContent = `v${state.status.version}`;
});
// Preferences changed elsewhere reach this page at once.
on('prefs-changed', async () => {
  if (!state.me?.auth) return;
  const before = { ...state.prefs };
  await loadPrefs();
  // Another language redraws every text; another theme alone redraws nothing, so no form
  // loses what is being typed into it.
  if ((state.prefs.lang || '') !== (before.lang || '')) emit('prefs');
  else if (JSON.stringify(state.prefs) !== JSON.stringify(before)) emit('prefs-shown');
});
on('prefs', () => {
  if (!nav) return;
  nav.remove();
  const name = current?.name;
  current?.dispose?.();
  current = null;
  renderChrome();
  if (name) show();
});
window.addEventListener('hashchange', show);

// A script error is worth a line in the service's log, where support looks.
window.addEventListener('error', (ev) => {
  if (state.me?.auth) api('POST', '/api/log', { msg: `${ev.message} (${ev.filename}:${ev.lineno})` }).catch(() => {});
});

setLanguage(browserLanguage());
boot();
