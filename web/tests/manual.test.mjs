// What the manual quotes the page as saying is what the page of the same language says:
// a quote is a text between that language's quotation marks. A quote is a text of the
// page's table (a text with values shown filled in), a monitor line, or what a surface's
// own display shows. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { en } from '../src/strings-en.js';
import * as translations from '../src/strings.js';
import { describe } from '../src/midi.js';

// Each language's quotation marks, as its manual sets them (French with a space inside).
const MARKS = { en: ['“', '”'], de: ['„', '“'], nl: ['„', '”'], fr: ['«', '»'], es: ['«', '»'], it: ['«', '»'], pt: ['«', '»'] };
const STRAY_MARK = /.{0,40}[“”„«»].{0,40}/;

// A surface's display shows these itself, in every language: the end of the favourites
// and a channel the console has not named.
const SURFACE_DISPLAY = ['<none>', '?'];
// The monitor's example line, as the monitor writes it.
const MONITOR_EXAMPLE = [describe([0x90, 60, 100])];

const decode = (text) => text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The quoted texts, and what is left once they are taken out: a quotation mark left over
// would be a quote this test does not see.
function quotes(html, [open, close]) {
  const found = [];
  const rest = html.replace(new RegExp(`${open}[\\s\\u00a0\\u202f]*([^${open}${close}]*?)[\\s\\u00a0\\u202f]*${close}`, 'g'), (m, text) => {
    found.push(decode(text));
    return '';
  });
  return { found, rest };
}

// A table text as the page shows it: its placeholders filled with any value, but a cause
// with one of the page's own texts, as the page fills it.
const filled = (text, cause) =>
  text.split(/(\{\w+\})/).map((part, i) => (i % 2 === 0 ? escape(part) : part === '{cause}' ? cause : '.+')).join('');
const shownTexts = (table) => {
  const texts = Object.values(table);
  const cause = `(?:${texts.filter((t) => !t.includes('{cause}')).map((t) => filled(t, '.+')).join('|')})`;
  return texts.map((t) => new RegExp(`^${filled(t, cause)}$`));
};

for (const [lang, table] of Object.entries({ en, ...translations })) {
  test(`${lang}: every message the manual quotes is one the page shows`, () => {
    const manual = readFileSync(new URL(`../manual/${lang}.html`, import.meta.url), 'utf8');
    const texts = shownTexts(table);
    const { found: quoted, rest } = quotes(manual, MARKS[lang]);
    assert.ok(quoted.length >= 5, `${lang} manual quotes the page`);
    assert.equal(STRAY_MARK.exec(rest)?.[0], undefined, `${lang}: a quotation mark outside a quote`);
    const foreign = quoted.filter((q) => !SURFACE_DISPLAY.includes(q) && !texts.some((re) => re.test(q)) && !MONITOR_EXAMPLE.includes(q));
    assert.deepEqual(foreign, []);
  });
}

// Every view the page's tabs lead to has its section in the manual of each language, and
// the contents link to it.
test('every view of the page has its section in the manual of each language', () => {
  const main = readFileSync(new URL('../src/main.js', import.meta.url), 'utf8');
  const views = [.../const VIEWS = \[([\s\S]*?)\n\];/.exec(main)[1].matchAll(/\['(\w+)'/g)].map((m) => m[1]);
  assert.ok(views.length >= 9, 'the tabs are read from the page');
  const missing = [];
  for (const lang of Object.keys(MARKS)) {
    const manual = readFileSync(new URL(`../manual/${lang}.html`, import.meta.url), 'utf8');
    for (const view of views)
      if (!manual.includes(`<h2 id="${view}">`) || !manual.includes(`<a href="#${view}">`)) missing.push(`${lang}: ${view}`);
  }
  assert.deepEqual(missing, []);
});
