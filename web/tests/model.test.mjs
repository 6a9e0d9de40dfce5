// Rules the views share about device entries, over entries shaped as the service lists
// them. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { devicePortText } from '../src/model.js';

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
