// The service's English texts and the network library's connection causes are said in the
// page's words: each known text reaches its string, values kept; an unknown one stays as it
// came. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setLanguage } from '../src/i18n.js';
import { causeText, mailFailureText, serviceText } from '../src/service-texts.js';

test('the service\'s texts are said in the page\'s words', () => {
  const cases = [
    ['wrong password', 'wrong password'],
    ['too many wrong passwords: logins are paused for 30 s', 'Too many wrong passwords: logins from this device are paused for 30 s. Wait, then try again.'],
    ['busy, try again', 'The service is busy with other logins. Try again in a moment.'],
    ['name required', 'a name is required'],
    ['port must be 1024-65535', 'the port must be a number from 1024 to 65535'],
    ['the core was changed elsewhere', 'This core was changed elsewhere after this form was opened: nothing was saved.'],
    ['curl exit 6', 'the update server cannot be found: its name does not resolve (check the network and its name server)'],
    ['curl exit 22', 'the download failed (curl error 22)'],
    ['cannot confirm the update against the manifest: sha256 differs', 'cannot confirm the update against the manifest'],
    ['"db" must be a level from -200 to 50 dB', 'the level must be from -200 to 50 dB'],
    ['HTTP 502', 'the service answered with error 502'],
    ['sortOrder must be a whole number from -2147483648 to 2147483647', 'Order: enter a whole number from -2147483648 to 2147483647.'],
    ['mode must be 0-127', 'Meter mode: enter a whole number from 0 to 127.'],
    ['Data error: missing or oversized Content-Length', 'this is more than the service takes at once (1 MiB): make it shorter, or send it in parts'],
    ['missing or oversized Content-Length', 'this is more than the service takes at once (1 MiB): make it shorter, or send it in parts'],
    ['invalid preset name', 'The service does not take this preset name. Allowed: letters A-Z and a-z without accents, digits 0-9, space, dot, underscore and hyphen; up to 128 characters, not only spaces and dots.'],
    ['id required', 'A core needs an id. Allowed: letters A-Z and a-z without accents, digits 0-9, dot, underscore and hyphen.'],
    ['kindA/nameA required', 'Endpoint A needs a name.'],
    ['preset not found', 'no preset of that name is saved'],
    ['settings could not be saved: the data folder is read-only', 'the service could not save this, nothing was changed: its data folder is read-only'],
    ['upsert failed: the disk is full', 'the service could not save this, nothing was changed: its disk is full'],
    ['could not persist password: the data folder may not be written', 'the service could not save this, nothing was changed: it may not write to its data folder'],
    ['save failed: Input/output error', 'the service could not save this, nothing was changed: Input/output error'],
    ['this channel has no on switch', 'this channel has no on switch'],
    ['this channel has no PFL switch', 'this channel has no PFL switch'],
    ['this fader has no level in dB', 'this fader\'s level is not in dB: the console does not say its unit'],
    ['level outside the console\'s range of -128 to 10 dB', 'the console takes levels from -128 to 10 dB only'],
    ['this channel is offline', 'the console marked this channel offline'],
    ['id may not be "." or ".."', 'An id may not be “.” or “..”: a browser drops it from the page’s addresses.'],
    ['connMode must be "dhd" or "ember"', 'The connection must be DHD or Ember+.'],
    ['kindA must be "usb" or "rtp"', 'The endpoint must be a USB port or an RTP-MIDI peer.'],
    ['coreId names no stored core', 'This core is not stored (any more): reload the page.'],
    ['faderId must be a whole number from 0 to 2147483647', 'faderId: enter a whole number from 0 to 2147483647.'],
    ['password must be a text', 'password: must be a text.'],
    ['surfaceName required', 'Name: fill in this field.'],
    ['preset not recorded, nor its file put back: the disk is full',
      'the preset could not be recorded as the current one, and its file could not be put back as it was: its disk is full. The preset list shows what the file now holds.'],
    ['something new', 'something new'],
  ];
  assert.deepEqual(cases.map(([text]) => serviceText(text)), cases.map(([, said]) => said));
});

test('connection causes, the service\'s names and the network library\'s words, are the named causes', () => {
  const cases = [
    ['connection refused', 'connection refused'],
    ['Net Exception: Connection refused', 'connection refused'],
    ['host not found', 'host not found'],
    ['Host not found: desk.invalid', 'host not found'],
    ['Timeout', 'timed out'],
    ['Net Exception: No route to host', 'no network route to the console'],
    ['Net Exception: Network is unreachable', 'no network route to the console'],
    ['Connection reset by peer', 'connection lost'],
    ['login refused', 'login refused by the console'],
    ['a message of 16777217 bytes is over the limit of 16777216', 'the console sent a message of 16777217 bytes, over the limit of 16777216 bytes'],
    ['SSL Exception: certificate', 'SSL Exception: certificate'],
  ];
  assert.deepEqual(cases.map(([cause]) => causeText(cause)), cases.map(([, said]) => said));
});

test('a feedback mail that did not go out says why and what to check, the failing address kept', () => {
  const cases = [
    ['Connection refused: 127.0.0.1:2525', 'The mail server 127.0.0.1:2525 refused the connection: check that it is running and that host and port in the “[feedback]” section of “quorvanta-midi.cfg” are right, then send again.'],
    ['Host not found: mail.invalid', 'The mail server’s name mail.invalid does not resolve: check the host in the “[feedback]” section of “quorvanta-midi.cfg” and the network’s name server, then send again.'],
    ['No address found: mail.example', 'The mail server’s name mail.example does not resolve: check the host in the “[feedback]” section of “quorvanta-midi.cfg” and the network’s name server, then send again.'],
    ['Timeout', 'The mail server did not answer in time: check that it can be reached from this machine, then send again.'],
    ['SMTP Exception: Login using LOGIN username failed: 535 5.7.8 authentication failed', 'The mail server did not take the mail: check the user, password and addresses in the “[feedback]” section of “quorvanta-midi.cfg”; the service’s log holds the server’s answer.'],
    ['SSL Exception: certificate verify failed', 'The mail could not be sent: check the mail server in the “[feedback]” section of “quorvanta-midi.cfg”; the service’s log names the cause.'],
  ];
  assert.deepEqual(cases.map(([text]) => mailFailureText(text)), cases.map(([, said]) => said));
});

test('on a German page those failures are said in German', () => {
  globalThis.document ??= { documentElement: {} }; // the page's language is set on it
  setLanguage('de');
  try {
    assert.equal(mailFailureText('Connection refused: 127.0.0.1:2525'), 'Der Mailserver 127.0.0.1:2525 hat die Verbindung abgelehnt: Prüfen Sie, ob er läuft und ob Host und Port im Abschnitt „[feedback]“ von „quorvanta-midi.cfg“ stimmen, und senden Sie erneut.');
    assert.equal(serviceText('Data error: missing or oversized Content-Length'), 'das ist mehr, als der Dienst auf einmal annimmt (1 MiB): Kürzen Sie es oder senden Sie es in Teilen');
  } finally {
    setLanguage('en');
  }
});

test('a text over what the service keeps names the field as the form does and the limit', () => {
  globalThis.document ??= { documentElement: {} };
  const cases = [
    ['label may be at most 64 characters', 'Label: at most 64 characters.', 'Bezeichnung: höchstens 64 Zeichen.'],
    ['id may be at most 64 characters', 'Id: at most 64 characters.', null],
    ['name may be at most 128 characters', 'Name: at most 128 characters.', 'Name: höchstens 128 Zeichen.'],
    ['surfaceName may be at most 256 characters', 'Name: at most 256 characters.', null],
    ['kindA may be at most 16 characters', 'Kind: at most 16 characters.', 'Art: höchstens 16 Zeichen.'],
  ];
  assert.deepEqual(cases.map(([text]) => serviceText(text)), cases.map(([, en]) => en));
  setLanguage('de');
  try {
    const german = cases.filter(([, , de]) => de);
    assert.deepEqual(german.map(([text]) => serviceText(text)), german.map(([, , de]) => de));
  } finally {
    setLanguage('en');
  }
});

// Every refusal the service's web port answers with is one the page says in its own words:
// the texts of backend/src as given to sendJsonError, literally or through a named constant.
test('every text the service refuses a request with is said in each language of the page', async () => {
  const { readFileSync, readdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  const root = new URL('../../backend/src/', import.meta.url).pathname;
  const files = readdirSync(root, { recursive: true }).filter((f) => /\.(cpp|h)$/.test(f)).map((f) => readFileSync(join(root, f), 'utf8'));
  const source = files.join('\n');
  const unquote = (text) => JSON.parse(`"${text}"`);
  const texts = new Set();
  for (const m of source.matchAll(/sendJsonError\(\s*\w+,\s*[\w:]+,\s*("(?:[^"\\]|\\.)*"|[\w:]+)\s*\)/g)) {
    const arg = m[1];
    if (arg.startsWith('"')) texts.add(unquote(arg.slice(1, -1)));
    else {
      const name = arg.split('::').pop();
      const def = new RegExp(`\\b${name}\\s*(?:=|\\{)\\s*"((?:[^"\\\\]|\\\\.)*)"`).exec(source);
      if (def) texts.add(unquote(def[1]));
    }
  }
  for (const known of ['no answer', 'channel not found', 'core offline', 'superseded by a newer value', 'not sent: the surface is not connected'])
    assert.ok(texts.has(known), `"${known}" is found in the service's sources`);
  globalThis.document ??= { documentElement: {} };
  const untranslated = [];
  try {
    for (const lang of ['de', 'es', 'fr', 'it', 'nl', 'pt']) {
      setLanguage(lang);
      for (const text of texts) if (serviceText(text) === text) untranslated.push(`${lang}: ${text}`);
    }
  } finally {
    setLanguage('en');
  }
  assert.deepEqual(untranslated, []);
});
