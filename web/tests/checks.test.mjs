// The page's own checks of its forms' fields: each takes what the service stores and
// refuses the rest with a text that names the field and what it allows. Run by ctest
// (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAX_BODY, RULES, isMailAddress, problemOf, problemText } from '../src/checks.js';
import { setLanguage } from '../src/i18n.js';

const said = (value, rule) => {
  const p = problemOf(value, rule);
  return p && problemText(rule, p);
};
const PRESET_ALLOWED = 'Allowed: letters A-Z and a-z without accents, digits 0-9, space, dot, underscore and hyphen; up to 128 characters, not only spaces and dots.';
const ID_ALLOWED = 'Allowed: letters A-Z and a-z without accents, digits 0-9, dot, underscore and hyphen.';

// The preset store's own cases (its name rule), and names a user types.
test('a preset name is taken exactly as the preset store takes one', () => {
  const cases = [
    ['a', null], ['Show 2.1-final_B', null], ['.hidden', null], ['n'.repeat(128), null],
    ['', `Save the matrix as: fill in this field. ${PRESET_ALLOWED}`],
    ['..', `Save the matrix as: a name of only spaces and dots is not allowed. ${PRESET_ALLOWED}`],
    [' . . ', `Save the matrix as: a name of only spaces and dots is not allowed. ${PRESET_ALLOWED}`],
    ['../x', `Save the matrix as: “/” is not allowed here. ${PRESET_ALLOWED}`],
    ['a\\b', `Save the matrix as: “\\” is not allowed here. ${PRESET_ALLOWED}`],
    ['n'.repeat(129), `Save the matrix as: 129 characters, more than the 128 allowed. ${PRESET_ALLOWED}`],
    ['Café', `Save the matrix as: “é” is not allowed here. ${PRESET_ALLOWED}`],
    ['Früh Show', `Save the matrix as: “ü” is not allowed here. ${PRESET_ALLOWED}`],
    ['a\0b', `Save the matrix as: “\0” is not allowed here. ${PRESET_ALLOWED}`],
  ];
  assert.deepEqual(cases.map(([name]) => said(name, RULES.presetName)), cases.map(([, text]) => text));
});

test('a new core id holds letters without accents, digits, dot, underscore and hyphen', () => {
  const cases = [
    ['studio-a_2.main', null],
    ['', `Id: fill in this field. ${ID_ALLOWED}`],
    ['Grüße', `Id: “ü” is not allowed here. ${ID_ALLOWED}`],
    ['studio a', `Id: “a space” is not allowed here. ${ID_ALLOWED}`],
    ['a/b', `Id: “/” is not allowed here. ${ID_ALLOWED}`],
    // A browser drops these from an address: the core could be neither edited nor deleted.
    ['.', `Id: “.” is not allowed as an id: a browser drops it from the page’s addresses. ${ID_ALLOWED}`],
    ['..', `Id: “..” is not allowed as an id: a browser drops it from the page’s addresses. ${ID_ALLOWED}`],
    ['...', null],
    ['.a', null],
  ];
  assert.deepEqual(cases.map(([id]) => said(id, RULES.coreId)), cases.map(([, text]) => text));
});

test('a core\'s texts are as long as the service keeps them, counted in characters', () => {
  const cases = [
    [RULES.coreLabel, 'ü'.repeat(64), null],
    [RULES.coreLabel, '😀'.repeat(65), 'Label: 65 characters, more than the 64 allowed.'],
    [RULES.coreLabel, 'L'.repeat(20000), 'Label: 20000 characters, more than the 64 allowed.'],
    [RULES.coreLabel, '', null],
    [RULES.coreId, 'i'.repeat(65), `Id: 65 characters, more than the 64 allowed. ${ID_ALLOWED}`],
    [RULES.coreHost, `${'h'.repeat(253)}:65535`, null],
    [RULES.coreHost, `${'h'.repeat(254)}:65535`, 'Host (address:port): 260 characters, more than the 259 allowed.'],
    [RULES.coreToken, 't'.repeat(257), 'Token: 257 characters, more than the 256 allowed.'],
    [RULES.routeName, 'r'.repeat(257), 'Name: 257 characters, more than the 256 allowed.'],
  ];
  assert.deepEqual(cases.map(([rule, text]) => said(text, rule)), cases.map(([, , want]) => want));
});

test('a reply address is optional, and one given is one the service would use', () => {
  const cases = [
    ['', true], ['anna@studio.test', true], ['a.b+c@mail.studio-1.test', true],
    ['anna', false], ['anna@', false], ['@studio.test', false], ['a..b@studio.test', false], ['.a@studio.test', false],
    ['a@b@c', false], ['a@-studio.test', false], ['a@studio..test', false], ['anna@stüdio.test', false], [`${'a'.repeat(65)}@x.test`, false],
  ];
  assert.deepEqual(cases.map(([a]) => [a, !problemOf(a, RULES.replyAddress)]), cases.map(([a, ok]) => [a, ok]));
  assert.equal(isMailAddress(`a@${'b'.repeat(63)}.test`), true);
  assert.equal(isMailAddress(`a@${'b'.repeat(64)}.test`), false);
});

test('lengths and sizes: display lines, timecode, the matrix text against the service\'s body limit', () => {
  assert.equal(said('x'.repeat(56), RULES.displayText), null);
  assert.equal(said('x'.repeat(57), RULES.displayText), 'Text: 57 characters, more than the 56 allowed.');
  assert.equal(said('', RULES.displayText), null, 'an empty line clears it');
  assert.equal(said('1'.repeat(11), RULES.timecode), 'Timecode: 11 characters, more than the 10 allowed.');
  assert.equal(said('', RULES.matrixText), 'Matrix: fill in this field.');
  assert.equal(said('x'.repeat(MAX_BODY), RULES.matrixBody), null);
  // Counted in bytes as sent: 600,000 "ü" are 1.2 MB.
  assert.equal(said('ü'.repeat(600000), RULES.matrixBody), 'Matrix: 1.1 MiB is more than the service takes at once (1 MiB): make it shorter, or send it in parts.');
  assert.equal(said('', RULES.feedbackMessage), 'Message: fill in this field.');
});

test('on a German page the checks speak German and name the field as the page does', () => {
  globalThis.document ??= { documentElement: {} };
  setLanguage('de');
  try {
    assert.equal(said('Früh Show', RULES.presetName), 'Matrix speichern als: „ü“ ist hier nicht erlaubt. Erlaubt: Buchstaben A-Z und a-z ohne Akzente und Umlaute, Ziffern 0-9, Leerzeichen, Punkt, Unterstrich und Bindestrich; bis zu 128 Zeichen, nicht nur Leerzeichen und Punkte.');
    assert.equal(said('', RULES.coreId), 'Kennung: Bitte füllen Sie dieses Feld aus. Erlaubt: Buchstaben A-Z und a-z ohne Akzente und Umlaute, Ziffern 0-9, Punkt, Unterstrich und Bindestrich.');
  } finally {
    setLanguage('en');
  }
});
