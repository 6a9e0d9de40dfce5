// Small DOM helpers: the application has no framework.
import { serviceText } from './service-texts.js';
import { t } from './i18n.js';

// An action still busy after this long says how long it has waited.
export const SLOW_MS = 1000;

// h('button.primary', {onclick}, 'Save'): an element with classes, attributes and children.
export function h(selector, attrs, ...children) {
  const [tag, ...classes] = selector.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  // The page checks its forms itself (checks.js), in its own language.
  if (el.tagName === 'FORM') el.noValidate = true;
  if (attrs !== undefined && attrs !== null && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className += (el.className ? ' ' : '') + v;
    else if (k === 'value') el.value = v;
    else if (k === 'checked') el.checked = !!v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

// A name as given, of any length: cut to its place, the whole of it on hover.
export const cut = (text, selector = 'span') => h(`${selector}.cut`, { title: String(text) }, text);

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// A place where an action reports its outcome; the text stays until the next action.
// A failure may be the service's own text: it is said in the page's language.
// Busy on a request, it adds after a second "waiting for the service (3 s)"; `waits`
// null: busy on something else, that says its own.
export function resultLine() {
  const el = h('div.result', { role: 'status', 'aria-live': 'polite' });
  el.busy = (text, waits = 'act.waiting') => {
    set(el, 'busy', text);
    if (!waits) return;
    const since = Date.now();
    el._ticker = setInterval(() => {
      const s = Math.round((Date.now() - since) / 1000);
      el.textContent = `${text} ${t(waits, { s })}`;
    }, SLOW_MS);
  };
  el.ok = (text) => set(el, 'ok', text);
  el.fail = (text) => set(el, 'bad', serviceText(text));
  // Said, but neither done nor failed: an action the user called off.
  el.note = (text) => set(el, 'note', text);
  el.reset = () => set(el, '', '');
  // What was said holds only while `fn` is true of the thing it names (the core added is
  // still there, the route cleared has not come back); `recheck` lets it go when not.
  el.holds = (fn) => (el._holds = fn);
  el.recheck = () => el._holds && !el._holds() && el.reset();
  return el;
}

function set(el, kind, text) {
  clearInterval(el._ticker);
  el._holds = null;
  el.className = 'result' + (kind ? ' ' + kind : '');
  el.textContent = text;
}

let ids = 0;
export const uid = (p = 'f') => `${p}${++ids}`;

// The whole number typed into a field, or null for nothing, letters or a fraction: a
// number field left empty must not pass for 0.
export function wholeNumber(input) {
  const text = input.value.trim();
  if (input.validity?.badInput || !/^[-+]?\d+$/.test(text)) return null;
  return Number(text);
}

// The whole number typed into a field when it is from min to max, else null. The
// service stores such numbers in 32 bits: a larger one must not be kept as 0.
export const INT32 = [-2147483648, 2147483647];
export function wholeNumberIn(input, [min, max]) {
  const n = wholeNumber(input);
  return n !== null && n >= min && n <= max ? n : null;
}

// A labelled input: returns [wrapper, input].
export function field(label, input) {
  input.id ||= uid();
  return h('div.field', h('label', { for: input.id }, h('span', label)), input);
}

// Redraws a part of the page only when its data changed, and keeps the keyboard focus
// on the same control (found again by its data- attributes) when it does.
export function redraw(el, signature, fn) {
  if (el._sig === signature) return;
  el._sig = signature;
  const a = document.activeElement;
  const key = a && el.contains(a) ? focusKey(a) : null;
  fn();
  if (key) el.querySelector(key)?.focus();
}

function focusKey(a) {
  const parts = [];
  for (let n = a; n && n.dataset; n = n.parentElement) {
    const attrs = Object.entries(n.dataset).map(([k, v]) => `[data-${k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}="${CSS.escape(v)}"]`).join('');
    if (attrs) parts.unshift(attrs);
  }
  return parts.length ? parts.join(' ') : null;
}
