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

// Each language's quotation marks, as its manual sets them.
const MARKS = { en: ['“', '”'], de: ['„', '“'], nl: ['„', '”'], fr: ['« ', ' »'], es: ['«', '»'], it: ['«', '»'], pt: ['«', '»'] };

// A surface's display shows these itself, in every language: the end of the favourites
// and a channel the console has not named.
const SURFACE_DISPLAY = ['<none>', '?'];
// The monitor's example line, as the monitor writes it.
const MONITOR_EXAMPLE = [describe([0x90, 60, 100])];

const decode = (text) => text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function quotes(html, [open, close]) {
  const found = [];
  for (let at = html.indexOf(open); at >= 0; at = html.indexOf(open, at + 1)) {
    const end = html.indexOf(close, at + open.length);
    if (end < 0) break;
    found.push(decode(html.slice(at + open.length, end)));
  }
  return found;
}

// A table text as the page shows it: its placeholders filled with any value.
const shown = (text) => new RegExp(`^${text.split(/\{\w+\}/).map(escape).join('.+')}$`);

for (const [lang, table] of Object.entries({ en, ...translations })) {
  test(`${lang}: every message the manual quotes is one the page shows`, () => {
    const manual = readFileSync(new URL(`../manual/${lang}.html`, import.meta.url), 'utf8');
    const texts = Object.values(table).map(shown);
    const quoted = quotes(manual, MARKS[lang]);
    assert.ok(quoted.length >= 5, `${lang} manual quotes the page`);
    const foreign = quoted.filter((q) => !SURFACE_DISPLAY.includes(q) && !texts.some((re) => re.test(q)) && !MONITOR_EXAMPLE.includes(q));
    assert.deepEqual(foreign, []);
  });
}
