// Test panel: look at one surface's mirror and drive it by hand.
import { act, get, post } from '../api.js';
import { RULES, passes, refuse, ruleAttrs } from '../checks.js';
import { clear, field, h, resultLine, uid, wholeNumber, wholeNumberIn } from '../dom.js';
import { t } from '../i18n.js';
import { followDevices, reachable, state, watch } from '../live.js';
import { unknownBadge } from './overview.js';

const GROUPS = [['REC', 0], ['SOLO', 8], ['MUTE', 16], ['SELECT', 24]];
// A meter mode goes out as one MIDI data byte.
const MODE = [0, 127];
const MCU = ['reset', 'version', 'layout-h', 'layout-v', 'armmeters', 'offline', 'query'];

export function testView(root) {
  const portSel = h('select', { id: 'test-port' });
  const result = resultLine();
  const stateBox = h('div.stack', { id: 'test-state' });
  const grid = h('div.grid');
  root.append(h('h1', t('nav.test')), h('p.muted', t('tp.intro')),
    h('div.row', field(t('tp.surface'), portSel), h('button', { type: 'button', 'data-action': 'refresh', onclick: () => refresh() }, t('tp.refresh'))),
    result, grid);
  let snap = null;
  const q = () => (portSel.value ? `?port=${portSel.value}` : '');
  // Each card reports on its own line, below the control used; the line is brought into
  // view as the action starts, so its outcome is never off screen.
  // A little room around a line brought into view, so that all of it shows.
  const cardLine = () => {
    const line = resultLine();
    line.style.scrollMargin = '.5rem';
    return line;
  };
  const send = (line, path, body, done) => {
    line.scrollIntoView({ block: 'nearest' });
    return act(line, t('act.working'), () => post(path + q(), body).then(refresh), done || t('tp.sent'));
  };

  async function refresh() {
    try {
      snap = await get('/api/icon/state' + q());
      drawState();
    } catch (e) {
      result.fail(e.message);
    }
  }

  function fillPorts() {
    const cur = portSel.value;
    const devices = (state.devices.usb || []).filter((d) => d.portIn >= 0);
    clear(portSel, h('option', { value: '' }, t('tp.first')), devices.map((d) => h('option', { value: d.portIn }, d.name)));
    portSel.value = [...portSel.options].some((o) => o.value === cur) ? cur : '';
  }
  portSel.addEventListener('change', refresh);

  // The surface by its name, where the selector leaves it unnamed ("first surface").
  const which = () => {
    const d = !portSel.value && (state.devices.usb || []).find((x) => x.portIn === snap?.port);
    return d ? h('span.muted', { 'data-field': 'surface' }, t('tp.surfaceIs', { name: d.name })) : '';
  };

  function drawState() {
    const s = snap || {};
    const leds = new Set((s.leds || []).map((l) => l.btn));
    clear(stateBox,
      !reachable() ? h('p', unknownBadge())
        : s.detected && s.connected ? h('p', h('span.badge.ok', '✓ ', t('tp.detected')), ' ', h('span.badge.ok', t('tp.outputOpen')), ' ', which())
        // Nothing sent reaches it: no ✓, and what it shows is only what it showed last.
        : s.detected ? h('p', { 'data-state': 'not-connected' }, h('span.badge.bad', '⚠ ', t('tp.notConnected')), ' ', which())
        : h('p.empty', t('tp.none')),
      s.detected && h('div.lcd', { 'data-lcd': '' }, [s.lcdLine0, s.lcdLine1, s.lcdLine2, s.lcdLine3].join('\n')),
      s.detected && h('p.mono', t('tp.timecode'), ' ', s.timecode, ' · ', t('tp.faders'), ' ', (s.faders || []).join(' '), ' · ', t('tp.meters'), ' ', (s.meters || []).join(' ')));
    for (const b of grid.querySelectorAll('[data-led]')) b.setAttribute('aria-pressed', String(leds.has(Number(b.dataset.led))));
    for (const r of grid.querySelectorAll('[data-fader-ch]')) if (document.activeElement !== r && s.faders) r.value = s.faders[Number(r.dataset.faderCh)] ?? 0;
  }

  // LEDs
  const ledResult = cardLine();
  const ledPanel = h('section.panel', h('h2', t('tp.leds')),
    GROUPS.map(([name, base]) => h('div.leds', { style: 'margin-bottom:.3rem' }, h('span.muted', name), [0, 1, 2, 3, 4, 5, 6, 7].map((i) => {
      const btn = base + i;
      return h('button', { type: 'button', 'data-led': btn, 'aria-pressed': 'false', 'aria-label': `${name} ${i + 1}`,
        onclick: (ev) => send(ledResult, '/api/icon/led', { btn, on: ev.currentTarget.getAttribute('aria-pressed') !== 'true' }) }, i + 1);
    }))), ledResult);
  // Faders and meters
  const faderResult = cardLine();
  const meterResult = cardLine();
  const faders = h('section.panel', h('h2', t('tp.faders')), [0, 1, 2, 3, 4, 5, 6, 7, 8].map((ch) =>
    h('div.row', h('label', { style: 'width:5rem' }, ch === 8 ? t('tp.master') : t('tp.strip', { n: ch + 1 })),
      h('input', { type: 'range', min: 0, max: 16383, step: 1, value: 0, 'data-fader-ch': ch, 'aria-label': ch === 8 ? t('tp.master') : t('tp.strip', { n: ch + 1 }), style: 'flex:1',
        onchange: (ev) => send(faderResult, '/api/icon/fader', { ch, val: Number(ev.target.value) }) }))), faderResult);
  const meters = h('section.panel', h('h2', t('tp.meters')), [0, 1, 2, 3, 4, 5, 6, 7].map((ch) =>
    h('div.row', h('label', { style: 'width:5rem' }, t('tp.strip', { n: ch + 1 })),
      h('input', { type: 'range', min: 0, max: 12, step: 1, value: 0, 'data-meter-ch': ch, 'aria-label': `${t('tp.meters')} ${ch + 1}`, style: 'flex:1',
        onchange: (ev) => send(meterResult, '/api/icon/meter', { ch, level: Number(ev.target.value) }) }))), meterResult);
  // Displays. The surface shows plain ASCII only (the service sends a Latin letter with
  // accents as its base letters, any other character as one ?), so the field says so, and
  // so does a result whose text had characters shown as ?.
  const line = h('select', { name: 'line' }, [0, 1, 2, 3].map((n) => h('option', { value: n }, t('tp.line', { n: n + 1 }))));
  const hint = h('p.muted', { id: uid('tp-hint'), 'data-hint': 'ascii' }, t('tp.asciiHint'));
  const text = h('input', { name: 'text', ...ruleAttrs(RULES.displayText), style: 'min-width:16rem', 'aria-describedby': hint.id });
  const tc = h('input', { name: 'timecode', ...ruleAttrs(RULES.timecode), style: 'width:8rem' });
  const textResult = cardLine();
  const tcResult = cardLine();
  const sentAs = (typed) => {
    const marked = [...new Set(typed.match(/[^\x00-\x7f\x80-\x9f\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u017f\u1e9e]/gu) || [])];
    return marked.length ? t('tp.sentBlanks', { chars: marked.join(' ') }) : t('tp.sent');
  };
  const displays = h('section.panel', h('h2', t('tp.displays')),
    h('form.inline', { 'data-form': 'display', onsubmit: (ev) => (ev.preventDefault(), passes(textResult, [[text, RULES.displayText, text.value]]) && send(textResult, '/api/icon/display', { line: Number(line.value), text: text.value }, sentAs(text.value))) },
      field(t('tp.lineLabel'), line), field(t('tp.text'), text), h('button.primary', { type: 'submit' }, t('tp.write'))),
    textResult, hint,
    h('form.inline', { 'data-form': 'timecode', onsubmit: (ev) => (ev.preventDefault(), passes(tcResult, [[tc, RULES.timecode, tc.value]]) && send(tcResult, '/api/icon/display', { timecode: tc.value }, sentAs(tc.value))) },
      field(t('tp.timecode'), tc), h('button', { type: 'submit' }, t('tp.write')),
      h('button.danger', { type: 'button', onclick: () => send(tcResult, '/api/icon/display', { clear: true }) }, t('tp.clearDisplays'))),
    tcResult);
  // Colours
  const swatches = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => h('input', { type: 'color', value: ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#ff00ff', '#00ffff', '#ffffff', '#ff8000'][i], 'aria-label': t('tp.strip', { n: i + 1 }) }));
  const colourResult = cardLine();
  const colours = h('section.panel', h('h2', t('tp.colours')), h('div.swatches', swatches),
    h('div.row', h('button.primary', { type: 'button', 'data-action': 'colors', onclick: () => send(colourResult, '/api/icon/color', {
      colors: swatches.map((s) => ({ r: parseInt(s.value.slice(1, 3), 16) >> 1, g: parseInt(s.value.slice(3, 5), 16) >> 1, b: parseInt(s.value.slice(5, 7), 16) >> 1 })),
    }) }, t('tp.sendColours'))), colourResult);
  // MCU commands and re-initialising
  const cmd = h('select', { name: 'cmd' }, MCU.map((c) => h('option', { value: c }, t('tp.cmd.' + c))));
  const mode = h('input', { name: 'mode', type: 'number', min: MODE[0], max: MODE[1], placeholder: t('tp.modeHint'), style: 'width:7rem' });
  const mcuResult = cardLine();
  const initResult = cardLine();
  const mcu = h('section.panel', h('h2', t('tp.mcu')),
    h('form.inline', { 'data-form': 'mcu', onsubmit: (ev) => {
      ev.preventDefault();
      const body = { cmd: cmd.value };
      // Optional, but what is typed must be a whole number.
      if (mode.value !== '' || mode.validity.badInput) {
        body.mode = wholeNumberIn(mode, MODE);
        if (body.mode === null)
          return refuse(mcuResult, mode, wholeNumber(mode) === null ? t('form.wholeNumber', { field: t('tp.mode') }) : t('form.wholeRange', { field: t('tp.mode'), min: MODE[0], max: MODE[1] }));
      }
      send(mcuResult, '/api/icon/mcu', body, t('tp.cmdSent', { cmd: cmd.value }));
    } }, field(t('tp.command'), cmd), field(t('tp.mode'), mode), h('button.primary', { type: 'submit' }, t('tp.send'))),
    mcuResult,
    h('div.row', { style: 'margin-top:.6rem' },
      h('button', { type: 'button', 'data-action': 'init', onclick: () => send(initResult, '/api/icon/init', {}, t('tp.initDone')) }, t('tp.init')),
      h('button', { type: 'button', 'data-action': 'reinit-all', onclick: () => {
        initResult.scrollIntoView({ block: 'nearest' });
        act(initResult, t('act.working'), () => post('/api/mapper/reinit', {}).then(refresh), t('tp.reinitDone'));
      } }, t('tp.reinitAll'))),
    initResult);

  grid.append(h('section.panel', { style: 'grid-column:1/-1' }, h('h2', t('tp.state')), stateBox), ledPanel, faders, meters, displays, colours, mcu);
  fillPorts();
  refresh();
  const stop = watch(['devices'], fillPorts);
  const stopLink = watch(['link'], drawState);
  const stopDevices = followDevices(10000);
  return () => (stop(), stopLink(), stopDevices());
}
