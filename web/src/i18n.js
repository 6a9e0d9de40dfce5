// UI strings in the seven languages of the manual; English fills any gap.
import { de, es, fr, it, nl, pt } from './strings.js';
import { en } from './strings-en.js';

export const LANGUAGES = { en: 'English', de: 'Deutsch', es: 'Español', fr: 'Français', it: 'Italiano', nl: 'Nederlands', pt: 'Português' };
const tables = { en, de, es, fr, it, nl, pt };
let current = 'en';

export function browserLanguage() {
  for (const l of navigator.languages || [navigator.language || 'en']) {
    const code = String(l).slice(0, 2).toLowerCase();
    if (code in tables) return code;
  }
  return 'en';
}

export function setLanguage(code) {
  current = code in tables ? code : 'en';
  document.documentElement.lang = current;
}
export const language = () => current;

// t('key', {n: 3}) with {n} placeholders.
export function t(key, vars) {
  let s = tables[current][key] ?? en[key] ?? key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? vars[k] : m));
  return s;
}

// t() with values that may be elements (a name cut to its place): the text's parts in order.
export function tParts(key, vars) {
  const s = tables[current][key] ?? en[key] ?? key;
  return s.split(/(\{\w+\})/).map((part) => {
    const k = /^\{(\w+)\}$/.exec(part)?.[1];
    return k && k in vars ? vars[k] : part;
  }).filter((part) => part !== '');
}
