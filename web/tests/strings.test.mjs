// Every language of the application holds every UI string of the English table, in its
// own words: a missing key or an English text left in place shows English in the middle
// of a German page. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { en } from '../src/strings-en.js';
import * as translations from '../src/strings.js';
import { LANGUAGES } from '../src/i18n.js';

// English texts that stay as they are in a language: product and protocol names, and
// words that language uses unchanged.
const EVERYWHERE = ['USB', 'Token', 'Fader {n}'];
const SAME = {
  de: ['Bytes', 'Routing', 'Matrix', 'Live', 'Preset:', 'Name', 'Port', 'Status', 'Route', 'Pause', 'Version', 'Update', 'Master', 'Timecode', 'Displays', 'LEDs', 'ON AIR', 'Text', 'optional', 'Reset', 'offline'],
  es: ['Bytes', 'Preset:', 'error', 'Faders', 'offline'],
  fr: ['Source', 'Consoles', 'Port', 'port {n}', 'Route', 'Pause', 'Version', 'Message', 'Surface', 'Faders', 'mode', '{n} messages', 'Master', 'Timecode'],
  it: ['Preset:', 'Password', 'Feedback', 'Master', 'Timecode', 'Reset', 'offline'],
  nl: ['Bytes', 'Matrix', 'Live', 'live', 'Preset:', 'Status', 'Route', 'Mixer', 'Update', 'Feedback', 'Label', 'Master', 'Timecode', 'Displays', 'Faders', 'Meters', 'Strip', 'Strip {n}', 'Mapping', 'ON AIR', 'Reset', 'offline'],
  pt: ['Bytes', 'Preset:', 'Faders', 'Master', 'Timecode', 'offline'],
};

// The mixer's key caps, written as the console prints them in every language.
const KEY_CAPS = ['ON', 'PFL'];

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('the application offers exactly the languages that have a table', () => {
  assert.deepEqual(Object.keys(translations).sort(), Object.keys(LANGUAGES).filter((l) => l !== 'en').sort());
});

for (const [lang, table] of Object.entries(translations)) {
  test(`${lang}: every English key is translated, with the same placeholders`, () => {
    const missing = Object.keys(en).filter((k) => typeof table[k] !== 'string' || !table[k].trim());
    assert.deepEqual(missing, [], `${lang} lacks ${missing.length} of ${Object.keys(en).length} strings`);
    const english = Object.keys(en).filter((k) => table[k] === en[k] && !EVERYWHERE.includes(en[k]) && !SAME[lang].includes(en[k]));
    assert.deepEqual(english.map((k) => `${k}: ${en[k]}`), [], `${lang} keeps English texts`);
    const broken = Object.keys(en).filter((k) => table[k] !== undefined && placeholders(table[k]).join() !== placeholders(en[k]).join());
    assert.deepEqual(broken.map((k) => `${k}: ${table[k]}`), [], `${lang} texts whose placeholders differ from English`);
  });

  test(`${lang}: the list of texts kept in English names only texts the table uses`, () => {
    const used = new Set(Object.values(table));
    assert.deepEqual(SAME[lang].filter((text) => !used.has(text)), []);
  });
}

// The manual names the buttons and options in bold, as the interface of the same
// language calls them.
for (const [lang, table] of Object.entries({ en, ...translations })) {
  test(`${lang}: every control the manual names is called so in the interface`, () => {
    const manual = readFileSync(new URL(`../manual/${lang}.html`, import.meta.url), 'utf8');
    const names = new Set(Object.values(table));
    const named = [...manual.matchAll(/<strong>([^<]*)<\/strong>/g)].map((m) => m[1]);
    assert.ok(named.length > 20, `${lang} manual names its controls in bold`);
    assert.deepEqual(named.filter((n) => !names.has(n) && !KEY_CAPS.includes(n)), []);
  });
}

// The Consoles view, while it lists no core, says what to do on it: the add form and its
// button by the names the page shows, never "go to Consoles".
test('the empty Consoles view points to its own add form in every language', () => {
  const view = readFileSync(new URL('../src/views/consoles.js', import.meta.url), 'utf8');
  const key = /h\('p\.empty', t\('([\w.]+)'\)\)/.exec(view)?.[1];
  assert.ok(key, 'the Consoles view has an empty text');
  const wrong = Object.entries({ en, ...translations }).filter(([, table]) =>
    !table[key].includes(table['core.add']) || !table[key].includes(table['core.addButton']) || table[key].includes(table['nav.consoles']));
  assert.deepEqual(wrong.map(([lang, table]) => `${lang}: ${table[key]}`), []);
});

// A surface's strip and a console's channel are two things the matrix sets against each
// other: one word for both ("channel 3 of the surface ← channel") leaves it unreadable.
test('every language has one word for a surface\'s strip and another for a console\'s channel', () => {
  const word = (text) => text.replace(/\{\w+\}/g, '').trim().toLowerCase();
  const STRIP_TEXTS = ['mx.clear', 'mx.confirmClear', 'mx.cleared', 'mx.connected', 'mx.disconnected', 'tp.colours', 'pr.counts'];
  const wrong = [];
  for (const [lang, table] of Object.entries({ en, ...translations })) {
    const strip = word(table['tp.strip']);
    const channel = word(table['mx.channel']);
    if (strip === channel) wrong.push(`${lang}: “${strip}” for both`);
    if (word(table['pr.strip']) !== strip || !word(table['mx.cell']).startsWith(strip)) wrong.push(`${lang}: a strip is “${strip}” in one place, not in another`);
    for (const key of STRIP_TEXTS) if (word(table[key]).includes(channel.slice(0, 5))) wrong.push(`${lang} ${key}: ${table[key]}`);
  }
  assert.deepEqual(wrong, []);
});
