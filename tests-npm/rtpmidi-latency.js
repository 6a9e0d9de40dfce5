// Latency between two npm rtpmidi sessions on loopback, for comparison with ours: each
// message is sent on its own (bundling off), a millisecond after the last one arrived,
// once the pair is warmed up.
// Usage: node rtpmidi-latency.js COUNT  ->  "median_us X p99_us Y"
const rtpmidi = require('rtpmidi');

rtpmidi.logger.level = 'error';
const count = Number(process.argv[2] || 2000);
const make = (name, port) => rtpmidi.manager.createSession({ localName: name, bonjourName: name, port, published: false });
const a = make('A', 5200);
const b = make('B', 5202);
// Otherwise a message waits for the next turn of the event loop, to go out with others.
a.bundle = false;
b.bundle = false;
const warmUp = 300;
const samples = [];
let sent = 0;
let sentAt = 0n;

const sendOne = () => {
  sentAt = process.hrtime.bigint();
  a.queue.push({ comexTime: a.now(), data: Buffer.from([0x90, sent & 0x7f, 100]) });
  sent += 1;
  a.queueFlush();
};

b.on('message', () => {
  const us = Number(process.hrtime.bigint() - sentAt) / 1000;
  if (sent > warmUp) samples.push(us);
  if (samples.length < count) return setTimeout(sendOne, 1);
  samples.sort((x, y) => x - y);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(samples.length * q))];
  process.stdout.write(`median_us ${at(0.5)} p99_us ${at(0.99)}\n`);
  process.exit(0);
});

a.on('streamAdded', ({ stream }) => {
  const synced = setInterval(() => {
    if (stream.latency !== null && stream.timeDifference !== null) {
      clearInterval(synced);
      sendOne();
    }
  }, 20);
});

let ready = 0;
const start = () => { if (++ready === 2) a.connect({ address: '127.0.0.1', port: 5202 }); };
a.on('ready', start);
b.on('ready', start);
setTimeout(() => { process.stderr.write('timed out\n'); process.exit(1); }, 30000);
