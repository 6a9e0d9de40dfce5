// Mixer: one strip per console channel, live from the core's stream (DHD) or the
// Ember+ bridge; a fader move, ON and PFL go to the console through the command API.
import { post } from '../api.js';
import { clear, field, h, resultLine } from '../dom.js';
import { t } from '../i18n.js';
import { coreHealth, coreKnown, coreLive, coreStatusText, focusCore, reachable, reload, showMeters, state, watch } from '../live.js';
import { FaderTruth, sameDb } from '../fader-truth.js';
import { channelNumber, channelRefusal, coreName, sortedCores } from '../model.js';

// Fader taper: dB against travel (0 bottom, 1 top), as on a console.
const TAPER = [[-100, 0], [-60, 0.08], [-40, 0.2], [-30, 0.3], [-20, 0.45], [-10, 0.65], [-5, 0.75], [0, 0.85], [10, 1]];
export const MIN_DB = -100;
export const MAX_DB = 10;

export function dbToPos(db) {
  if (!(db > MIN_DB)) return 0;
  if (db >= MAX_DB) return 1;
  for (let i = 1; i < TAPER.length; i++) {
    const [d1, p1] = TAPER[i];
    const [d0, p0] = TAPER[i - 1];
    if (db <= d1) return p0 + ((db - d0) / (d1 - d0)) * (p1 - p0);
  }
  return 1;
}
export function posToDb(pos) {
  pos = Math.min(1, Math.max(0, pos));
  for (let i = 1; i < TAPER.length; i++) {
    const [d1, p1] = TAPER[i];
    const [d0, p0] = TAPER[i - 1];
    if (pos <= p1) return Math.round((d0 + ((pos - p0) / (p1 - p0)) * (d1 - d0)) * 10) / 10;
  }
  return MAX_DB;
}
const dbText = (db) => (typeof db !== 'number' ? '–' : !(db > MIN_DB) ? '−∞' : `${db > 0 ? '+' : ''}${db.toFixed(1)}`.replace('-', '−'));
// A fader's level as its strip says it: in dB, "unit unknown" for a fader whose unit the
// service cannot tell (never a dB figure), "–" while none came.
export const levelText = (f, db = f.fader) => (f.unitUnknown ? t('ch.unitUnknown') : dbText(db));
// Meter: -60 dB at the bottom, 0 dB at the top.
const meterPos = (db) => Math.min(1, Math.max(0, (db + 60) / 60));

const SEND_EVERY_MS = 60;
const CONFIRM_MS = 3000;

export function mixerView(root, arg) {
  const select = h('select', { id: 'mixer-core' });
  const strips = h('div.strips', { id: 'strips' });
  const status = h('span.muted');
  root.append(h('div.mixer-head', h('h1', { style: 'margin:0' }, t('nav.mixer')), field(t('mx.core'), select), status), strips);
  let coreId = '';
  let built = new Map(); // fader id -> strip
  let stale = false; // what the strips show is the console's last known state, not its state now


  let listed = '';
  let gone = null; // the console shown until it was deleted elsewhere, until another is chosen
  function fillSelect() {
    const list = sortedCores();
    const want = coreId || arg || state.prefs.mixerCore || list[0]?.id || '';
    // The listing is read again every few seconds: an open list is left alone when nothing changed.
    const sig = JSON.stringify(list.map((c) => [c.id, coreName(c)]));
    if (sig === listed && (gone || list.some((c) => c.id === coreId))) return;
    listed = sig;
    clear(select, list.map((c) => h('option', { value: c.id }, coreName(c))));
    // The console shown went: no other one takes its place unasked, so nothing is sent
    // to a console the user did not pick.
    const shown = coreId && !list.some((c) => c.id === coreId);
    if (shown) gone = { name: lastName || coreId };
    if (gone) {
      select.selectedIndex = -1;
      if (shown) choose('');
      return;
    }
    select.value = list.some((c) => c.id === want) ? want : list[0]?.id || '';
    if (select.value !== coreId) choose(select.value);
  }
  select.addEventListener('change', () => {
    gone = null;
    choose(select.value);
    history.replaceState(null, '', `#mixer/${select.value}`);
  });

  function choose(id) {
    coreId = id;
    focusCore(id);
    showMeters(id);
    built = new Map();
    clear(strips);
    rebuild();
  }

  function core() {
    return state.cores.find((c) => c.id === coreId);
  }

  let lastName = '';
  function rebuild() {
    const c = core();
    if (!c) {
      status.textContent = '';
      strips.classList.remove('stale');
      if (gone) return clear(strips, h('p.warning', { id: 'mixer-gone', role: 'alert' }, '⚠ ', t('mix.deleted', { name: gone.name })));
      return clear(strips, h('p.empty', state.cores.length ? '' : t('ov.noCores')));
    }
    lastName = coreName(c);
    const l = coreLive(coreId);
    const ids = l.faders.map((f) => f.id).join(',');
    if (strips.dataset.ids !== ids || !built.size) {
      strips.dataset.ids = ids;
      built = new Map();
      clear(strips, l.faders.length ? l.faders.map((f) => {
        const s = makeStrip(c, f);
        built.set(f.id, s);
        return s.el;
      }) : h('p.empty', l.connected ? t('core.noChannels') : t('mix.waiting')));
    }
    const health = coreHealth(coreId);
    stale = health !== 'connected';
    strips.classList.toggle('stale', stale);
    for (const f of l.faders) built.get(f.id)?.update(f);
    meters(coreId);
    status.dataset.health = health;
    status.textContent = !reachable() ? `⚠ ${t('mix.notLive')}` : `${stale ? '⚠ ' : ''}${coreStatusText(coreId, t)}${stale && l.faders.length ? ` – ${t('mix.lastKnown')}` : ''}`;
  }

  function makeStrip(c, f0) {
    const kind = c.connMode === 'ember' ? 'ember' : 'dhd';
    const path = (cmd) => `/api/${kind}/${encodeURIComponent(c.id)}/${cmd}`;
    const result = resultLine();
    const label = h('div.label');
    const air = h('div.air');
    const dbEl = h('div.db.num');
    const cap = h('div.cap');
    const fader = h('div.fader', { role: 'slider', tabindex: 0, 'aria-orientation': 'vertical', 'aria-valuemin': MIN_DB, 'aria-valuemax': MAX_DB, 'data-fader': f0.id }, cap);
    const known = h('div.known', t('mix.lastKnown'));
    const level = h('div.level');
    const meter = h('div.meter', { 'aria-hidden': 'true' }, level);
    const onBtn = h('button.on', { type: 'button', 'data-action': 'on' }, 'ON');
    const pflBtn = h('button.pfl', { type: 'button', 'data-action': 'pfl' }, 'PFL');
    const el = h('div.strip', { 'data-strip': f0.id }, label, h('div.chan.num', `#${channelNumber(f0.id)}`), air, dbEl, known, h('div.body', fader, meter), onBtn, pflBtn, result);
    let f = f0;
    const truth = new FaderTruth(f0.fader);
    let okFor = null; // the control and value a shown ✓ names, while the console holds it
    // Commands sent and not yet seen in the console's state: {want, text, answered, timer}.
    const pending = { on: null, pfl: null, fader: null };

    // Nothing is sent while the page does not know the console's state now, to a channel
    // or fader the service would refuse it for, nor for a control whose value has not
    // arrived: a step from an unknown level could put an on-air fader anywhere.
    function refused(value, key) {
      // The service gone is said as the service's absence, not the console's.
      if (!reachable()) return failUntil(t('mix.serviceAway'), reachable), true;
      if (!connected()) return failUntil(t('mix.notConnected'), connected), true;
      const why = channelRefusal(f, key);
      if (why) return failUntil(why, () => !channelRefusal(f, key)), true;
      if (value === undefined || value === null) return failUntil(t('mix.notKnownYet'), () => f[key] !== undefined && f[key] !== null), true;
      return false;
    }
    const connected = () => coreKnown(c.id) && coreLive(c.id).connected;
    // A failure whose cause can go by itself is shown until it goes or the next action.
    let cleared = null; // () => true once the shown failure's cause is gone
    function failUntil(text, gone) {
      result.fail(text);
      cleared = gone;
    }

    // How the console's state shows each control, and when it shows what was sent.
    const CONTROLS = {
      fader: { key: 'fader', same: sameDb },
      on: { key: 'on', same: (a, b) => !!a === b },
      pfl: { key: 'pfl1', same: (a, b) => !!a === b },
    };
    const shows = (which, want) => {
      const value = f[CONTROLS[which].key];
      return value !== undefined && value !== null && CONTROLS[which].same(value, want);
    };

    // A command the service took shows as done once the console's state shows its value:
    // at once when it already did (a value sent again, or one it held), or when a line
    // brings it. `text` is what was asked, in words. Commands to one control go out one at
    // a time, on the console's own lane; a newer one replaces one that has not gone yet.
    function command(which, want, text, body) {
      const p = { want, text, answered: false, timer: null };
      pending[which] = p;
      cleared = null;
      result.busy(text);
      const lane = `${kind}/${c.id}`;
      post(path(which), body, { lane, control: `${lane}/${which}/${f.id}` }).then(
        () => {
          if (pending[which] !== p) return p.confirmed && shows(which, want) && ok(which, p);
          p.answered = true;
          // A level the console held already comes back in no line.
          if (which === 'fader' && shows(which, want)) truth.heard(f.fader);
          if (shows(which, want)) return settle(which);
          result.busy(`${text} – ${t('mix.waitingConsole')}`, null);
          p.timer = setTimeout(() => {
            if (pending[which] !== p) return;
            pending[which] = null;
            // The hold ends: the strip shows the console's last state.
            if (which === 'fader') truth.expire();
            if (shows(which, want)) ok(which, p);
            else result.fail(`${text}: ${t('mix.notConfirmed')}`);
            update(f);
          }, CONFIRM_MS);
        },
        (e) => {
          // A newer command to this control took its place: its result is the one shown.
          if (e.replaced) return;
          if (pending[which] === p) {
            pending[which] = null;
            if (which === 'fader') truth.expire();
          }
          // A console that was away is the cause the service names: it goes once it is back.
          if (e.status === 503) {
            let down = false;
            failUntil(e.message, () => (down ||= !connected()) && connected());
          } else result.fail(e.message);
          update(f);
        },
      );
    }

    // The console's state arrived: a command it shows is done; a level only once the
    // console's lines came to it, not while they are echoes of the move.
    function settle(which) {
      const p = pending[which];
      if (!p || !shows(which, p.want) || (which === 'fader' && truth.phase !== 'idle')) return;
      pending[which] = null;
      p.confirmed = true;
      clearTimeout(p.timer);
      if (p.answered) ok(which, p);
    }
    function ok(which, p) {
      result.ok(p.text);
      okFor = { which, want: p.want };
    }
    // What a line of the console makes of the strip: a ✓ stays only while the console holds
    // what was asked, and a move another level overtook is over without one.
    function heard(db) {
      const outcome = truth.heard(db);
      const p = pending.fader;
      if (outcome === 'overtaken' && p) {
        pending.fader = null;
        clearTimeout(p.timer);
        result.note(`${p.text}: ${t('mix.overtaken', { db: levelText(f, db) })}`);
      }
      if (okFor && !shows(okFor.which, okFor.want)) {
        okFor = null;
        if (result.classList.contains('ok')) result.reset();
      }
    }

    function showLevel(db) {
      const level = f.unitUnknown ? null : db;
      cap.style.top = `calc(15px + ${1 - dbToPos(level)} * (100% - 30px))`;
      dbEl.textContent = levelText(f, db);
      dbEl.classList.toggle('nounit', !!f.unitUnknown);
      if (typeof level === 'number') fader.setAttribute('aria-valuenow', String(Math.max(MIN_DB, Math.min(MAX_DB, level))));
      else fader.removeAttribute('aria-valuenow');
      fader.classList.toggle('unknown', typeof level !== 'number');
      fader.setAttribute('aria-valuetext', `${levelText(f, db)}${f.unitUnknown ? '' : ' dB'}${stale ? ` (${t('mix.lastKnown')})` : ''}`);
    }

    // Sends at most every SEND_EVERY_MS while moving, and always the last value.
    let lastSent = 0;
    let timer = null;
    let queued = null;
    function send(db, final) {
      queued = db;
      const wait = lastSent + SEND_EVERY_MS - Date.now();
      // The last value goes at once: the tab may be closed right after the release.
      if (wait > 0 && !final) {
        timer ??= setTimeout(flush, wait);
        return;
      }
      flush();
    }
    function flush() {
      clearTimeout(timer);
      timer = null;
      if (queued === null) return;
      const db = queued;
      queued = null;
      lastSent = Date.now();
      truth.sent(db);
      command('fader', db, `${dbText(db)} dB`, { id: f.id, db });
    }
    function move(db, final) {
      if (truth.phase !== 'moving') truth.grab();
      truth.move(db);
      if (final) truth.release(db);
      showLevel(db);
      send(db, final);
      if (final) fader.classList.remove('moving');
    }

    fader.addEventListener('pointerdown', (ev) => {
      if (refused(f.fader, 'fader')) return;
      fader.setPointerCapture(ev.pointerId);
      fader.classList.add('moving');
      const rect = fader.getBoundingClientRect();
      const startY = ev.clientY;
      const startPos = dbToPos(truth.shown() ?? f.fader);
      const onCap = ev.target === cap;
      const at = (y) => (onCap ? startPos - (y - startY) / rect.height : 1 - (y - rect.top) / rect.height);
      move(posToDb(at(ev.clientY)));
      const moveH = (e) => move(posToDb(at(e.clientY)));
      const up = (e) => {
        fader.removeEventListener('pointermove', moveH);
        fader.removeEventListener('pointerup', up);
        fader.removeEventListener('pointercancel', up);
        move(posToDb(at(e.clientY)), true);
      };
      fader.addEventListener('pointermove', moveH);
      fader.addEventListener('pointerup', up);
      fader.addEventListener('pointercancel', up);
    });
    fader.addEventListener('keydown', (ev) => {
      const cur = truth.shown() ?? f.fader;
      const step = ev.shiftKey ? 3 : 0.5;
      const next = { ArrowUp: cur + step, ArrowDown: cur - step, PageUp: cur + 6, PageDown: cur - 6, Home: 0, End: MIN_DB }[ev.key];
      if (next === undefined) return;
      ev.preventDefault();
      if (refused(f.fader, 'fader')) return;
      move(Math.min(MAX_DB, Math.max(MIN_DB, Math.round(next * 10) / 10)), true);
    });

    function toggle(which, btn, key, bodyKey) {
      btn.addEventListener('click', () => {
        if (refused(f[key], key)) return;
        const want = !f[key];
        command(which, want, t(`mix.${which}${want ? 'On' : 'Off'}`), { id: f.id, [bodyKey]: want });
        update(f);
      });
    }
    toggle('on', onBtn, 'on', 'on');
    toggle('pfl', pflBtn, 'pfl1', 'pfl1');

    function update(next) {
      // A new line of the console brings new objects; a redraw passes the same one again.
      const line = next !== f;
      f = next;
      if (line) heard(f.fader);
      label.textContent = f.label || t('mx.fader', { n: channelNumber(f.id) });
      label.title = f.label || '';
      fader.setAttribute('aria-label', t('mix.faderName', { name: label.textContent }));
      showLevel(truth.phase === 'idle' ? f.fader : truth.shown());
      if (cleared?.()) {
        cleared = null;
        result.reset();
      }
      settle('fader');
      for (const [which, btn, key] of [['on', onBtn, 'on'], ['pfl', pflBtn, 'pfl1']]) {
        settle(which);
        // A console channel without this switch shows none.
        btn.hidden = f[which === 'on' ? 'hasOn' : 'hasPfl'] === false;
        const shown = pending[which] ? pending[which].want : !!f[key];
        btn.setAttribute('aria-pressed', String(shown));
        btn.classList.toggle('pending', !!pending[which]);
        const known = f[key] !== undefined && f[key] !== null;
        btn.classList.toggle('unknown', !known);
        btn.setAttribute('aria-label', `${which.toUpperCase()} ${f.label || t('mx.fader', { n: channelNumber(f.id) })}: ${!known ? t('peer.unknown') : shown ? t('mix.on') : t('mix.off')}`);
      }
      // A control the service would refuse says so, and why, before it is used.
      for (const [control, part] of [['fader', fader], ['on', onBtn], ['pfl1', pflBtn]]) {
        const why = channelRefusal(f, control);
        if (why) {
          part.setAttribute('aria-disabled', 'true');
          part.title = why;
        } else {
          part.removeAttribute('aria-disabled');
          part.removeAttribute('title');
        }
      }
      el.classList.toggle('onair', !!f.on && !f.offline);
      el.classList.toggle('offline', !!f.offline);
      el.classList.toggle('stale', stale);
      // On one line in every language: the line below says "last known" for the eye. An
      // offline channel says that instead: what it showed last is not the console's now.
      clear(air, f.offline ? h('span.mark', { 'data-mark': 'offline', title: t('svc.channelOffline') }, '⚠ ', t('ch.offline'))
        : f.on ? ['● ', t('mix.onair'), stale ? h('span.sr-only', ` (${t('mix.lastKnown')})`) : ''] : '');
    }
    function meterUpdate(input) {
      if (!input || !input.length) {
        meter.classList.add('none');
        level.style.clipPath = 'inset(100% 0 0 0)';
        return;
      }
      meter.classList.remove('none');
      level.style.clipPath = `inset(${(1 - meterPos(Math.max(...input))) * 100}% 0 0 0)`;
    }
    level.style.height = '100%';
    meterUpdate(null);
    return { el, update, meterUpdate };
  }

  function meters(id) {
    if (id !== coreId) return;
    const l = coreLive(coreId);
    for (const [fid, input] of l.meters) built.get(fid)?.meterUpdate(input);
  }
  const stops0 = watch(['link'], () => rebuild());

  fillSelect();
  reload('cores').catch(() => {});
  const stops = [
    stops0,
    watch(['cores'], fillSelect),
    watch(['faders', 'core'], (id) => id === coreId && rebuild()),
    watch(['meters'], meters),
  ];
  // A tab that leaves the mixer lets go of the console it followed for it.
  return () => (showMeters(null), focusCore(null), stops.forEach((s) => s()));
}
