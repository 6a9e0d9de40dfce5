// Login: why it is needed, and the password form.
import { api, get } from '../api.js';
import { RULES, passes, ruleAttrs } from '../checks.js';
import { field, h, resultLine } from '../dom.js';
import { t } from '../i18n.js';
import { serviceText } from '../service-texts.js';

export function loginView(root, { reason, detail, me, onLoggedIn }) {
  const result = resultLine();
  const box = h('section.panel.login', { 'aria-labelledby': 'login-title' });
  root.append(box);
  const why = {
    needsPassword: t('login.needsPassword'),
    required: t('login.required'),
    ended: t('login.ended'),
    loggedout: t('login.loggedout'),
    loggedoutElsewhere: t('login.loggedoutElsewhere'),
  }[reason];
  box.append(
    h('img', { src: '/quorvanta.svg', alt: '', width: 48, height: 48 }),
    h('h1', { id: 'login-title' }, t('login.title')),
    h('p', { id: 'login-reason', 'data-reason': reason }, why),
  );
  if (detail && reason === 'ended') box.append(h('p.muted', serviceText(detail)));
  if (reason === 'needsPassword' || me?.needsPassword) {
    box.append(
      h('p.muted', t('login.setHint')),
      h('button', { type: 'button', onclick: () => onLoggedIn() }, t('login.retry')),
    );
    return;
  }
  const input = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', ...ruleAttrs(RULES.password) });
  const form = h(
    'form.stack',
    {
      onsubmit: async (ev) => {
        ev.preventDefault();
        if (!passes(result, [[input, RULES.password, input.value]])) return;
        result.busy(t('login.checking'));
        try {
          await api('POST', '/api/login', { password: input.value });
          const now = await get('/api/me');
          if (!now.auth) throw new Error(t('login.refused'));
          result.ok(t('login.ok'));
          onLoggedIn();
        } catch (e) {
          result.fail(e.message);
          input.select();
        }
      },
    },
    field(t('login.password'), input),
    h('button.primary', { type: 'submit' }, t('login.submit')),
    result,
  );
  box.append(form);
  input.focus();
}
