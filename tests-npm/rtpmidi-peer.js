// A line-driven npm rtpmidi peer for the integration tests.
// Usage: node rtpmidi-peer.js PORT NAME
// stdin:  "connect HOST PORT", "send HEX...", "queue TICKS HEX...", "flush", "skip", "end"
// stdout: "ready", "connected NAME", "synced", "midi HEX...", "disconnected"
const readline = require('readline');
const rtpmidi = require('rtpmidi');

rtpmidi.logger.level = 'error';
const [port, name] = process.argv.slice(2);
const session = rtpmidi.manager.createSession({ localName: name, bonjourName: name, port: Number(port), published: false });
// One command per packet: when the library bundles commands it writes a delta
// time of 127 ticks (12.7 ms) or more one byte off, over the next command's
// status, so two sends taken a moment apart by a busy machine lose the second.
session.bundle = false;
const say = (line) => process.stdout.write(`${line}\n`);
const hex = (buffer) => Array.from(buffer, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');

session.on('ready', () => say('ready'));
session.on('streamAdded', ({ stream }) => {
  say(`connected ${stream.name}`);
  const synced = setInterval(() => {
    if (stream.latency !== null && stream.timeDifference !== null) {
      clearInterval(synced);
      say('synced');
    }
  }, 20);
});
session.on('streamRemoved', () => say('disconnected'));
session.on('message', (deltaTime, message) => say(`midi ${hex(message)}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, ...args] = line.trim().split(/\s+/);
  if (command === 'connect') session.connect({ address: args[0], port: Number(args[1]) });
  if (command === 'send') {
    session.queue.push({ comexTime: session.now(), data: Buffer.from(args.map((h) => parseInt(h, 16))) });
    session.queueFlush();
  }
  // queue TICKS HEX...: a message for TICKS session ticks from now, sent with the next flush.
  if (command === 'queue') {
    session.queue.push({ comexTime: session.now() + Number(args[0]), data: Buffer.from(args.slice(1).map((h) => parseInt(h, 16))) });
  }
  if (command === 'flush') session.flushQueue();
  // skip: the next message goes out one sequence number further on, as after a lost packet.
  if (command === 'skip') session.getStreams().forEach((stream) => { stream.lastSentSequenceNr = (stream.lastSentSequenceNr + 1) % 0x10000; });
  if (command === 'end') session.getStreams().forEach((stream) => stream.end());
});
process.stdin.on('end', () => process.exit(0));
