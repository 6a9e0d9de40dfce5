// MIDI monitor: the MIDI event lines of the global stream, newest at the bottom, in a
// virtualised list; per-port filter, pause and clear.
import { get } from '../api.js';
import { clear, field, h, resultLine } from '../dom.js';
import { language, t } from '../i18n.js';
import { midiListeners } from '../live.js';
import { describe, hex } from '../midi.js';

const ROW = 26;
const KEEP = 5000;

export function monitorView(root) {
  const portSel = h('select', { id: 'monitor-port' }, h('option', { value: '' }, t('mon.allPorts')));
  const pauseBtn = h('button', { type: 'button', 'aria-pressed': 'false', 'data-action': 'pause' }, t('mon.pause'));
  const clearBtn = h('button', { type: 'button', 'data-action': 'clear' }, t('mon.clear'));
  const count = h('span.muted.num', { role: 'status' });
  const result = resultLine();
  const spacer = h('div.spacer');
  const box = h('div.monitor', { id: 'monitor', tabindex: 0, role: 'log', 'aria-label': t('nav.monitor') }, spacer);
  // Column headings above the scrolling lines, in the lines' own grid.
  const head = h('div.monitor-head', [t('mon.time'), t('mon.portCol'), t('mon.source'), t('mon.message'), t('mon.bytes')].map((x) => h('span', x)));
  // A narrow screen scrolls the columns in their own box, never the page.
  root.append(h('h1', t('nav.monitor')), h('div.row', field(t('mon.port'), portSel), pauseBtn, clearBtn, count), result, h('div.monitor-scroll', head, box));

  let all = []; // every line kept
  let shown = []; // the lines that pass the filter
  let paused = false;
  let follow = true;
  const ports = new Map();
  let frame = 0;

  // Messages from a port and messages the service sent to it are told apart.
  const portKey = (l) => `${l.dir === 'out' ? 'out' : 'in'}:${l.port}`;
  const matches = (l) => !portSel.value || portKey(l) === portSel.value;

  function add(line, render = true) {
    all.push(line);
    if (all.length > KEEP) all = all.slice(-KEEP * 0.8);
    if (!ports.has(portKey(line))) {
      ports.set(portKey(line), line.name);
      portSel.append(h('option', { value: portKey(line) }, line.dir === 'out' ? `→ ${line.port}: ${t('mon.out')}` : `${line.port}: ${line.name}`));
    }
    if (render && !paused) schedule();
  }

  function refilter() {
    shown = all.filter(matches);
  }

  function schedule() {
    frame ||= requestAnimationFrame(() => {
      frame = 0;
      refilter();
      paint();
    });
  }

  function paint() {
    spacer.style.height = `${shown.length * ROW}px`;
    if (follow) box.scrollTop = box.scrollHeight;
    const first = Math.max(0, Math.floor(box.scrollTop / ROW) - 10);
    const last = Math.min(shown.length, first + Math.ceil(box.clientHeight / ROW) + 20);
    const rows = [];
    for (let i = first; i < last; i++) {
      const l = shown[i];
      const time = new Date(l.ms);
      rows.push(h(`div.line${l.dir === 'out' ? '.out' : ''}`, { style: `top:${i * ROW}px` },
        h('span.num', `${time.toLocaleTimeString(language(), { hour12: false })}.${String(time.getMilliseconds()).padStart(3, '0')}`),
        h('span.num', l.dir === 'out' ? `→${l.port}` : `${l.port}`),
        h('span', l.dir === 'out' ? t('mon.out') : l.name),
        h('span', describe(l.bytes)),
        h('span.mono', hex(l.bytes))));
    }
    clear(spacer, rows);
    count.textContent = t('mon.count', { n: shown.length });
  }

  box.addEventListener('scroll', () => {
    follow = box.scrollTop + box.clientHeight >= box.scrollHeight - ROW;
    if (!frame) paint();
  });
  portSel.addEventListener('change', () => {
    follow = true;
    schedule();
  });
  pauseBtn.addEventListener('click', () => {
    paused = !paused;
    pauseBtn.setAttribute('aria-pressed', String(paused));
    pauseBtn.textContent = paused ? t('mon.resume') : t('mon.pause');
    result.ok(paused ? t('mon.paused') : t('mon.resumed'));
    if (!paused) schedule();
  });
  clearBtn.addEventListener('click', () => {
    all = [];
    result.ok(t('mon.cleared'));
    schedule();
  });

  const listener = (line) => add(line);
  midiListeners.add(listener);
  get('/api/events')
    .then((recent) => {
      const newest = all.length ? all[0].ms : Infinity;
      const older = recent.filter((e) => e.ms < newest);
      const live = all;
      all = [];
      for (const e of older) add(e, false);
      for (const e of live) all.push(e);
      schedule();
    })
    .catch((e) => result.fail(e.message));
  schedule();
  return () => {
    midiListeners.delete(listener);
    cancelAnimationFrame(frame);
  };
}
