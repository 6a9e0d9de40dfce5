// Settings: password, control API, preferences, update, feedback and the manual.
import { act, get, post } from '../api.js';
import { RULES, passes, refuse, ruleAttrs } from '../checks.js';
import { clear, field, h, resultLine, wholeNumber } from '../dom.js';
import { LANGUAGES, language, t } from '../i18n.js';
import { on, reloadQuietly, state, watch } from '../live.js';
import { setPrefs } from '../prefs.js';
import { mailFailureText, serviceText } from '../service-texts.js';

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

export function settingsView(root) {
  const about = h('section.panel', { id: 'about', 'aria-labelledby': 'st-about' });
  const stops = [];
  root.append(h('h1', t('nav.settings')), h('div.grid', about, passwordPanel(stops), controlApiPanel(stops), prefsPanel(stops), updatePanel(), feedbackPanel(), manualPanel()));

  function drawAbout() {
    const s = state.status;
    clear(about, h('h2', { id: 'st-about' }, t('st.about')),
      h('p', h('img', { src: '/kestrelund.svg', alt: 'Kestrelund', width: 160, height: 32 })),
      h('table', h('tbody',
        h('tr', h('th', t('st.version')), h('td.num', { id: 'st-version' }, s ? s.version : '…')),
        h('tr', h('th', t('st.serial')), h('td.mono', { id: 'st-serial' }, s ? s.serial : '…')))));
  }
  drawAbout();
  reloadQuietly('status');
  stops.push(watch(['status'], drawAbout));
  return () => stops.forEach((s) => s());
}

// A save from a form whose values were changed elsewhere is refused by the service with the
// current ones: the refusal says so, and a button puts them into the form.
function offerCurrent(result, e, drawCurrent) {
  result.fail(e.message);
  if (e.status === 409 && e.data?.current)
    result.append(' ', h('button', { type: 'button', 'data-action': 'reload-settings', onclick: () => {
      drawCurrent(e.data.current);
      result.note(t('st.reloaded'));
    } }, t('st.reload')));
}

function passwordPanel(stops) {
  const result = resultLine();
  const pw = h('input', { type: 'password', name: 'new-password', autocomplete: 'new-password', ...ruleAttrs(RULES.newPassword) });
  const again = h('input', { type: 'password', name: 'repeat-password', autocomplete: 'new-password', ...ruleAttrs(RULES.repeatPassword) });
  const info = h('p.muted');
  const showInfo = () => (info.textContent = state.me?.loginRequired ? t('pw.isSet') : t('pw.notSet'));
  const apply = async (password) => {
    result.busy(t('act.saving'));
    try {
      // Whether a password is set, as this form says: a change made elsewhere since is not undone unseen.
      const done = await post('/api/password', { password, wasSet: !!state.me?.loginRequired });
      result.ok(password ? t('pw.saved') : t('pw.cleared'));
      state.me.loginRequired = !!done.loginRequired;
      showInfo();
      pw.value = again.value = '';
    } catch (e) {
      offerCurrent(result, e, (current) => {
        state.me.loginRequired = !!current.loginRequired;
        showInfo();
      });
    }
  };
  showInfo();
  // A password set or cleared elsewhere: what this form says follows it.
  stops.push(on('settings-changed', async (part) => {
    if (part !== 'password') return;
    try {
      const me = await get('/api/me');
      if (state.me && typeof me.loginRequired === 'boolean') state.me.loginRequired = me.loginRequired;
    } catch {
      return;
    }
    showInfo();
  }));
  return h('section.panel', { 'aria-labelledby': 'st-pw' }, h('h2', { id: 'st-pw' }, t('pw.title')), info, h('p.muted', t('pw.hint')),
    h('form.stack', { 'data-form': 'password', onsubmit: (ev) => {
      ev.preventDefault();
      // An empty password would clear it: that is the other button's, which asks first.
      if (!passes(result, [[pw, RULES.newPassword, pw.value], [again, RULES.repeatPassword, again.value]])) return;
      if (pw.value !== again.value) return refuse(result, again, t('pw.mismatch'));
      apply(pw.value);
    } }, field(t('pw.new'), pw), field(t('pw.repeat'), again),
    h('div.row', h('button.primary', { type: 'submit' }, t('pw.set')),
      h('button.danger', { type: 'button', 'data-action': 'clear-password', onclick: () => confirm(t('pw.confirmClear')) && apply('') }, t('pw.clear')))),
    result);
}

function controlApiPanel(stops) {
  const result = resultLine();
  const enabled = h('input', { type: 'checkbox', name: 'enabled' });
  // The service checks the port and says why it refuses one.
  const port = h('input', { type: 'number', name: 'port', style: 'width:8rem' });
  const token = h('input', { type: 'password', name: 'token', autocomplete: 'off' });
  const show = h('input', { type: 'checkbox', onchange: (ev) => (token.type = ev.target.checked ? 'text' : 'password') });
  const running = h('span.badge', { id: 'wsapi-running' });
  const warning = h('p.warning.hidden', { id: 'wsapi-warning', role: 'alert' }, '⚠ ', t('api.openWarning'));
  const down = h('p.result.bad.hidden', { id: 'wsapi-cause' });
  // The values the form was drawn from: a save sends them back, and is refused when they changed since.
  let shown = null;
  const editing = () => shown && (enabled.checked !== shown.enabled || port.value !== String(shown.port) || token.value !== shown.token);
  const drawForm = (w) => {
    shown = { enabled: !!w.enabled, port: w.port, token: w.token || '' };
    enabled.checked = shown.enabled;
    port.value = w.port;
    token.value = shown.token;
  };
  // The form follows changes made elsewhere while nobody edits it here; the state beside it always.
  const draw = (w, form = !editing()) => {
    if (form) drawForm(w);
    running.className = `badge ${w.running ? 'ok' : ''}`;
    running.textContent = w.running ? `● ${t('api.running')}` : `○ ${t('api.stopped')}`;
    warning.classList.toggle('hidden', !(w.enabled && !w.token));
    down.textContent = w.cause ? t('api.down', { cause: serviceText(w.cause) }) : '';
    down.classList.toggle('hidden', !w.cause);
  };
  get('/api/wsapi').then((w) => draw(w, true), (e) => result.fail(e.message));
  stops.push(on('settings-changed', (part) => part === 'wsapi' && get('/api/wsapi').then((w) => draw(w), () => {})));
  return h('section.panel', { 'aria-labelledby': 'st-api' }, h('h2', { id: 'st-api' }, t('api.title'), ' ', running), h('p.muted', t('api.hint')), warning, down,
    h('form.stack', { 'data-form': 'wsapi', onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { enabled: enabled.checked, port: wholeNumber(port), token: token.value, ...(shown && { was: shown }) };
      // An empty field or letters are no port 0.
      if (body.port === null) return refuse(result, port, t('form.wholeNumber', { field: t('api.port') }));
      result.busy(t('act.saving'));
      try {
        const r = await post('/api/wsapi', body);
        result.ok(r.running ? t('api.savedRunning') : t('api.savedStopped'));
      } catch (e) {
        // A port that could not be opened: nothing was saved and the running server stays.
        if (e.data?.saved === false && e.data.cause) result.fail(t('api.notSaved', { cause: serviceText(e.data.cause) }));
        else return offerCurrent(result, e, drawForm);
      }
      get('/api/wsapi').then((w) => draw(w, true), () => {});
    } },
    h('label', enabled, t('api.enabled')), field(t('api.port'), port), field(t('api.token'), token), h('div', h('label', show, t('api.showToken'))),
    h('div', h('button.primary', { type: 'submit' }, t('act.save')))), result);
}

function prefsPanel(stops) {
  const result = resultLine();
  const lang = h('select', { name: 'lang' }, Object.entries(LANGUAGES).map(([code, name]) => h('option', { value: code }, name)));
  lang.value = language();
  const theme = h('select', { name: 'theme' }, h('option', { value: 'dark' }, t('pref.dark')), h('option', { value: 'light' }, t('pref.light')));
  theme.value = state.prefs.theme === 'light' ? 'light' : 'dark';
  // Only what was changed here: the other choice may have been changed elsewhere meanwhile.
  const save = (values) => act(result, t('act.saving'), () => setPrefs(values), t('act.saved'));
  lang.addEventListener('change', () => save({ lang: lang.value }));
  theme.addEventListener('change', () => save({ theme: theme.value }));
  stops.push(on('prefs-shown', () => (theme.value = state.prefs.theme === 'light' ? 'light' : 'dark')));
  return h('section.panel', { 'aria-labelledby': 'st-pref' }, h('h2', { id: 'st-pref' }, t('pref.title')), h('p.muted', t('pref.hint')),
    h('div.stack', field(t('pref.language'), lang), field(t('pref.theme'), theme)), result);
}

function updatePanel() {
  const result = resultLine();
  const info = h('div', { id: 'update-info' });
  let offer = null;
  const install = h('button.primary.hidden', { type: 'button', 'data-action': 'update-run', onclick: async () => {
    if (!offer || !confirm(t('up.confirm', { v: offer.latest }))) return;
    const started = Date.now();
    install.disabled = true;
    const tick = setInterval(() => result.busy(t('up.running', { s: Math.round((Date.now() - started) / 1000) }), null), 1000);
    await act(result, t('up.running', { s: 0 }), () => post('/api/update/run', { url: offer.url, sha256: offer.sha256 }), t('up.started'));
    clearInterval(tick);
    install.disabled = false;
  } }, t('up.install'));
  return h('section.panel', { 'aria-labelledby': 'st-up' }, h('h2', { id: 'st-up' }, t('up.title')),
    h('div.row', h('button', { type: 'button', 'data-action': 'update-check', onclick: async () => {
      const r = await act(result, t('up.checking'), () => get('/api/update/check'), (r) => (r.error ? '' : r.available ? t('up.available', { v: r.latest }) : t('up.current')));
      if (!r) return;
      if (r.error) result.fail(r.error);
      offer = r.available ? r : null;
      install.classList.toggle('hidden', !offer);
      clear(info, h('p', t('up.installed', { v: r.current }), r.latest ? ' · ' + t('up.offered', { v: r.latest }) : ''));
    } }, t('up.check')), install), info, result);
}

// Where the service keeps its files, and its answer when mail is not set up there.
const DATA_DIR = '/Library/Application Support/Kestrelund/Quorvanta/MIDI';
const FEEDBACK_OFF = 'feedback not configured';

function feedbackPanel() {
  const result = resultLine();
  const name = h('input', { name: 'displayName', autocomplete: 'name' });
  const email = h('input', { name: 'fromEmail', type: 'email', autocomplete: 'email', ...ruleAttrs(RULES.replyAddress) });
  const subject = h('input', { name: 'subject' });
  const text = h('textarea', { name: 'message', rows: 5, ...ruleAttrs(RULES.feedbackMessage) });
  const setup = h('p.hidden', { id: 'feedback-setup' }, t('fb.notConfigured', { dir: DATA_DIR }), ' ',
    h('a', { href: `/manual/user_manual_${language()}.html#feedback`, target: '_blank', rel: 'noopener' }, t('fb.howTo')));
  const send = async (body) => {
    try {
      return await post('/api/feedback', body);
    } catch (e) {
      if (e.status === 503 && e.message === FEEDBACK_OFF) setup.classList.remove('hidden');
      // The service took the mail but could not hand it to the mail server.
      if (e.status === 500 && e.message !== `HTTP ${e.status}`) throw new Error(mailFailureText(e.message));
      throw e;
    }
  };
  return h('section.panel', { 'aria-labelledby': 'st-fb' }, h('h2', { id: 'st-fb' }, t('fb.title')), h('p.muted', t('fb.hint')),
    h('form.stack', { 'data-form': 'feedback', onsubmit: async (ev) => {
      ev.preventDefault();
      setup.classList.add('hidden');
      if (!passes(result, [[email, RULES.replyAddress], [text, RULES.feedbackMessage]])) return;
      const htmlBody = text.value.split(/\n{2,}/).map((p) => `<p>${escapeHtml(p).replace(/\n/g, '<br>')}</p>`).join('\n');
      const done = await act(result, t('fb.sending'), () => send({ displayName: name.value, fromEmail: email.value, subject: subject.value || t('fb.defaultSubject'), htmlBody }), t('fb.sent'));
      if (done !== undefined) text.value = '';
    } }, field(t('fb.name'), name), field(t('fb.email'), email), field(t('fb.subject'), subject), field(t('fb.message'), text),
    h('button.primary', { type: 'submit' }, t('fb.send'))), result, setup);
}

function manualPanel() {
  const lang = language();
  return h('section.panel', { 'aria-labelledby': 'st-man' }, h('h2', { id: 'st-man' }, t('man.title')),
    h('p', h('a.button', { href: `/manual/user_manual_${lang}.html`, target: '_blank', rel: 'noopener', id: 'manual-link' }, t('man.open'))),
    h('p.muted', t('man.other'), ' ', Object.entries(LANGUAGES).map(([code, n], i) => [i ? ' · ' : '', h('a', { href: `/manual/user_manual_${code}.html`, target: '_blank', rel: 'noopener', hreflang: code }, n)])));
}
