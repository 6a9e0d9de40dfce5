// The page's own checks of the fields of its forms, made before anything is sent: the
// browser's checks would answer in the browser's language and never say what is allowed,
// so every form is made with "novalidate" (dom.js) and checked here. Each rule is the one
// home of what its field takes and of the text that names it; it takes what the service
// stores, no more and no less.
import { t } from './i18n.js';
import { TEXT_LIMITS, characterCount } from './model.js';

// The service's limit on a request body (1 MiB).
export const MAX_BODY = 1024 * 1024;

export const RULES = {
  // The page's rule for new core ids, which go into the page's and the API's addresses.
  // "." and ".." would be dropped from those addresses by the browser.
  coreId: { field: 'core.id', required: true, chars: /^[A-Za-z0-9._-]$/, max: TEXT_LIMITS.coreId, reserved: ['.', '..'], allowed: 'allow.coreId' },
  coreLabel: { field: 'core.label', max: TEXT_LIMITS.coreLabel },
  coreHost: { field: 'core.host', max: TEXT_LIMITS.host },
  coreToken: { field: 'core.token', max: TEXT_LIMITS.token },
  // As the preset store takes a name: ASCII only, 1 to 128 bytes, not only spaces and dots.
  presetName: { field: 'pr.name', required: true, chars: /^[A-Za-z0-9 ._-]$/, max: TEXT_LIMITS.presetName, meaningful: /[^ .]/, allowed: 'allow.presetName' },
  routeName: { field: 'col.name', required: true, max: TEXT_LIMITS.portName },
  password: { field: 'login.password', required: true },
  newPassword: { field: 'pw.new', required: true },
  repeatPassword: { field: 'pw.repeat', required: true },
  feedbackMessage: { field: 'fb.message', required: true },
  // Optional; an address the service could not use as one would be dropped unsaid.
  replyAddress: { field: 'fb.email', mail: true },
  // The surface's display lines and timecode digits.
  displayText: { field: 'tp.text', max: 56, keyMax: true },
  timecode: { field: 'tp.timecode', max: 10, keyMax: true },
  // The matrix as text; what is sent of it (compact, not as shown) goes in one request.
  matrixText: { field: 'mx.text', required: true },
  matrixBody: { field: 'mx.text', bytes: MAX_BODY },
};

// The attributes a field of this rule is made with: what a screen reader announces, and
// for the surface's fixed-width texts what the keyboard cannot go beyond. A name is never
// cut short as it is typed or pasted: its check says how long it may be.
export const ruleAttrs = (rule) => ({ required: !!rule.required, maxlength: rule.keyMax ? rule.max : undefined, 'aria-required': rule.required ? 'true' : undefined });

// A mail address as the service takes one: one "@", a local part of letters, digits and
// the signs mail allows, dots not first, last or twice; domain labels of letters, digits
// and hyphens.
const LOCAL = /^(?!\.)(?!.*\.\.)[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]{1,64}(?<!\.)$/;
const LABEL = /^(?!-)[A-Za-z0-9-]{1,63}(?<!-)$/;
export function isMailAddress(text) {
  if (text.length > 254) return false;
  const parts = text.split('@');
  return parts.length === 2 && LOCAL.test(parts[0]) && parts[1].split('.').every((l) => LABEL.test(l));
}

const utf8Bytes = (text) => new TextEncoder().encode(text).length;

// What is wrong with `value` under `rule`, as [key, values] of the strings table, or null.
// The text is checked as it will be sent (the forms trim names before sending).
export function problemOf(value, rule) {
  if (!value) return rule.required ? ['form.required'] : null;
  if (rule.chars) {
    const bad = [...value].find((c) => !rule.chars.test(c));
    if (bad !== undefined) return ['form.badChar', { char: bad === ' ' ? t('form.space') : bad }];
  }
  if (rule.max && characterCount(value) > rule.max) return ['form.tooLong', { n: characterCount(value), max: rule.max }];
  if (rule.meaningful && !rule.meaningful.test(value)) return ['form.onlySpacesDots'];
  if (rule.reserved && rule.reserved.includes(value)) return ['form.reserved', { value }];
  if (rule.mail && !isMailAddress(value)) return ['form.badMail'];
  if (rule.bytes && utf8Bytes(value) > rule.bytes) return ['form.tooLarge', { size: (utf8Bytes(value) / MAX_BODY).toFixed(1) }];
  return null;
}

// The message for a problem: it names the field and says what the field allows.
export function problemText(rule, [key, values]) {
  const said = t(key, { field: t(rule.field), ...values });
  return rule.allowed ? `${said} ${t('form.allowed', { allowed: t(rule.allowed) })}` : said;
}

// Says `text` in the form's result line and marks and focuses the field, until it is edited.
export function refuse(result, input, text) {
  result.fail(text);
  input.setAttribute('aria-invalid', 'true');
  input.addEventListener('input', () => input.removeAttribute('aria-invalid'), { once: true });
  input.focus();
}

// Checks [input, rule, value?] in order (value: the text that will be sent, the input's
// trimmed text when not given) and refuses the first that fails. True when all pass.
export function passes(result, fields) {
  for (const [input, rule, value = input.value.trim()] of fields) {
    const problem = problemOf(value, rule);
    if (problem) {
      refuse(result, input, problemText(rule, problem));
      return false;
    }
  }
  return true;
}
