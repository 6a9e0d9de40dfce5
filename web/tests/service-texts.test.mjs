// The service's English texts and the network library's connection causes are said in the
// page's words: each known text reaches its string, values kept; an unknown one stays as it
// came. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { causeText, serviceText } from '../src/service-texts.js';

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
    ['SSL Exception: certificate', 'SSL Exception: certificate'],
  ];
  assert.deepEqual(cases.map(([cause]) => causeText(cause)), cases.map(([, said]) => said));
});
