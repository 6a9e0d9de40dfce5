// Times node-emberplus decoding the same captured discovery bytes: S101 framing and
// joining, then its BER/Glow decoder. Prints one JSON line.
// Usage: node ember_decode_node.js REPO_ROOT CAPTURE_FILE
const fs = require('fs');
const path = require('path');
const lib = path.join(process.argv[2], 'tests-npm/node_modules/node-emberplus/lib');
const { S101Codec } = require(path.join(lib, 'socket/s101.codec'));
const { decodeBuffer } = require(path.join(lib, 'common/common'));

const data = fs.readFileSync(process.argv[3]);

function decodeAll() {
    const codec = new S101Codec();
    let roots = 0;
    codec.on('emberPacket', (packet) => { decodeBuffer(packet); roots++; });
    for (let pos = 0; pos < data.length; pos += 4096) codec.dataIn(data.subarray(pos, pos + 4096));
    return roots;
}

for (let i = 0; i < 50; i++) decodeAll();
// The best of several short windows, as for our decoder.
let best = 0;
let roots = 0;
for (let window = 0; window < 16; window++) {
    let iterations = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    while (elapsed < 250000000n) {
        roots = decodeAll();
        iterations++;
        elapsed = process.hrtime.bigint() - start;
    }
    const seconds = Number(elapsed) / 1e9;
    best = Math.max(best, (data.length * iterations) / seconds / 1e6);
}
console.log(JSON.stringify({ roots, microsPerPass: data.length / best, mbPerSecond: best }));
