// Rules the views share about device entries, over entries shaped as the service lists
// them. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { TEXT_LIMITS, channelMark, channelNaming, channelRefusal, channelText, devicePortText, deviceSurface, routedTo } from '../src/model.js';
import { coreLive, coreUnreadableText, state } from '../src/live.js';
import { levelText } from '../src/views/mixer.js';

test('a device card names a port the user knows, and none for an RTP peer', () => {
  const cases = [
    [{ id: 'usb-0', name: 'MIDIIN2 (Desk)', portIn: 0 }, 'port 0'],
    [{ id: 'usb-3', name: 'Desk Keys', portIn: 3 }, 'port 3'],
    [{ id: 'rtpusb-256', kind: 'rtp-usb', name: 'Playout PC', portIn: 256, address: '10.0.0.7:5004' }, ''],
    [{ id: 'rtpusb-280', kind: 'rtp-usb', name: 'Studio B', portIn: 280, address: '10.0.0.8:5004' }, ''],
    // A network session's connection arrives on a USB port: that port is the one it names.
    [{ id: 'rtpusb-net-0', kind: 'rtp-usb', name: 'Laptop', portIn: 2, address: '10.0.0.9:5004' }, 'port 2'],
  ];
  assert.deepEqual(cases.map(([d]) => devicePortText(d)), cases.map(([, said]) => said));
});

test('a channel is named by its core\'s name, its number from 1 on every console and its label; a deleted core in words with its id', () => {
  state.cores = [
    { id: 'c1', label: 'Studio A', connMode: 'dhd' },
    { id: 'ember-rack', label: 'Ember Rack', connMode: 'ember' },
    { id: 'twin', label: 'Studio A', connMode: 'dhd' },
  ];
  coreLive('c1').faders = [{ id: 1, label: 'Mic 1' }];
  coreLive('ember-rack').faders = [{ id: 0, label: 'Plain 1' }, { id: 3, label: '' }];
  const cases = [
    // A DHD console's fader id counts from 0 like an Ember+ index: both are shown from 1.
    [['c1', 1], 'Studio A (c1) #2 Mic 1'],
    [['c1', 0], 'Studio A (c1) #1'],
    [['ember-rack', 0], 'Ember Rack #1 Plain 1'],
    [['ember-rack', 3], 'Ember Rack #4'],
    [['gone', 3], 'deleted core “gone” channel index 3'],
  ];
  try {
    assert.deepEqual(cases.map(([[core, fader]]) => channelText(channelNaming(core, fader))), cases.map(([, said]) => said));
  } finally {
    state.cores = [];
    state.live.clear();
  }
});

// The page checks a text against the same limit the service refuses it above.
test('the page\'s text limits are the service\'s', () => {
  const header = readFileSync(new URL('../../backend/src/core/TextLimits.h', import.meta.url), 'utf8');
  const service = Object.fromEntries([...header.matchAll(/constexpr std::size_t k(\w+) = (\d+);/g)]
    .map(([, name, n]) => [name[0].toLowerCase() + name.slice(1), Number(n)]));
  assert.deepEqual(TEXT_LIMITS, service);
});

test('a device that is one end of a named route names the other end', () => {
  state.routes = [{ kindA: 'usb', nameA: 'iCON P1-M', kindB: 'rtp', nameB: 'Playout' }];
  try {
    const peer = { id: 'rtpusb-256', kind: 'rtp-usb', name: 'Playout', portIn: 256 };
    const surface = { id: 'usb-1', name: 'iCON P1-M', portIn: 1 };
    const s = (d) => deviceSurface(d);
    assert.deepEqual(routedTo(s(peer).kind, s(peer).name), ['USB iCON P1-M']);
    assert.deepEqual(routedTo(s(surface).kind, s(surface).name), ['RTP Playout']);
    assert.deepEqual(routedTo('rtp', 'Studio B'), []);
  } finally {
    state.routes = [];
  }
});

// A channel's lines as the service gives them: an Ember+ channel the console marked offline,
// a fader whose unit the service cannot tell, and a console whose list no longer holds a
// channel the matrix names.
test('a channel offline, gone or of unknown unit is marked so, and its controls say why nothing is sent', () => {
  state.cores = [{ id: 'e1', connMode: 'ember' }, { id: 'away', connMode: 'ember' }, { id: 'd1', connMode: 'dhd' }];
  state.link = 'live';
  const live = (id, faders, connected) => Object.assign(coreLive(id), { faders, link: 'live', stated: true, connected, scanning: false });
  live('e1', [{ id: 0, fader: -3 }, { id: 1, fader: -6, offline: true }, { id: 2, fader: null, unitUnknown: true }], true);
  live('away', [{ id: 0, fader: -3 }], false);
  // A DHD core listed and connected, before its stream spoke: the listing's channels, no values.
  live('d1', [{ id: 1, label: 'Mic 1' }], true);
  try {
    const marks = [
      [['e1', 0], ''],
      [['e1', 1], 'offline'],
      [['e1', 2], ''],
      // Listed no more by a console that is connected now.
      [['e1', 7], 'gone'],
      [['d1', 4], 'gone'],
      // Not listed while its console is away: not known to be gone.
      [['away', 7], ''],
      // A deleted core's channel is said as such elsewhere.
      [['deleted', 0], ''],
    ];
    assert.deepEqual(marks.map(([[core, fader]]) => channelMark(core, fader)), marks.map(([, mark]) => mark));

    const [plain, offline, noUnit] = coreLive('e1').faders;
    const refusals = [
      [plain, 'fader', ''],
      [plain, 'on', ''],
      [offline, 'fader', 'the console marked this channel offline'],
      [offline, 'on', 'the console marked this channel offline'],
      [offline, 'pfl1', 'the console marked this channel offline'],
      [noUnit, 'fader', 'this fader\'s level is not in dB: the console does not say its unit'],
      // Its switches are switches like any other.
      [noUnit, 'on', ''],
    ];
    assert.deepEqual(refusals.map(([f, control]) => channelRefusal(f, control)), refusals.map(([, , why]) => why));
    assert.deepEqual([plain, noUnit, { id: 3, fader: null }, { id: 4, fader: -100 }].map((f) => levelText(f)), ['−3.0', 'unit unknown', '–', '−∞']);
  } finally {
    state.cores = [];
    state.live.clear();
    state.link = 'connecting';
  }
});

test('a console\'s unreadable messages are counted on it with why the last could not be read, in the page\'s words', () => {
  const cases = [
    [{}, ''],
    [{ unreadable: 1, unreadableCause: 'not JSON' }, 'Messages from the console that could not be read: 1 (the last: not JSON). The connection stays; the service’s log names each one.'],
    [{ unreadable: 12, unreadableCause: 'not a JSON object' }, 'Messages from the console that could not be read: 12 (the last: JSON, but no object). The connection stays; the service’s log names each one.'],
    // A cause this page does not know is shown as it came.
    [{ unreadable: 2, unreadableCause: 'something new' }, 'Messages from the console that could not be read: 2 (the last: something new). The connection stays; the service’s log names each one.'],
  ];
  try {
    assert.deepEqual(cases.map(([line]) => (Object.assign(coreLive('d1'), { unreadable: 0, unreadableCause: '' }, line), coreUnreadableText('d1'))), cases.map(([, said]) => said));
  } finally {
    state.live.clear();
  }
});
