// The stock EmberServer of emberplus-connection on 127.0.0.1, serving a mixer as node 1
// with channels 1.n (label, fader, on, pfl); a set value is taken and reported back.
// Usage: node emberplus-connection-provider.js PORT CHANNELS integer|real [beside]
// "beside": node 2 holding only a router matrix and node 3 holding only a function, beside the mixer.
// Prints "ready PORT" once it listens.
const { EmberServer, Model } = require('emberplus-connection');

const { NumberedTreeNodeImpl, EmberNodeImpl, ParameterImpl, ParameterType, ParameterAccess, MatrixImpl, MatrixType,
        MatrixAddressingMode, EmberFunctionImpl } = Model;

const [port, channels, faderKind, beside] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4],
                                             process.argv[5] === 'beside'];
const integerFaders = faderKind === 'integer';

function param(number, type, identifier, value, factor) {
    return new NumberedTreeNodeImpl(number, new ParameterImpl(type, identifier, undefined, value, undefined,
                                                               undefined, ParameterAccess.ReadWrite, undefined,
                                                               undefined, factor));
}

const strips = {};
for (let n = 1; n <= channels; n++) {
    strips[n] = new NumberedTreeNodeImpl(n, new EmberNodeImpl(`ch${n}`), {
        1: param(1, ParameterType.String, 'label', `Input ${n}`),
        // Integer faders count hundredths of a dB, as their factor says.
        2: integerFaders ? param(2, ParameterType.Integer, 'fader', -100 * n, 100)
                         : param(2, ParameterType.Real, 'fader', -1.5 * n),
        3: param(3, ParameterType.Boolean, 'on', n % 2 === 1),
        4: param(4, ParameterType.Boolean, 'pfl', false),
    });
}
const tree = { 1: new NumberedTreeNodeImpl(1, new EmberNodeImpl('mixer'), strips) };
if (beside) {
    const matrix = new MatrixImpl('matrix', undefined, undefined, undefined, undefined, MatrixType.OneToN,
                                  MatrixAddressingMode.Linear, 4, 4);
    tree[2] = new NumberedTreeNodeImpl(2, new EmberNodeImpl('router'), { 1: new NumberedTreeNodeImpl(1, matrix) });
    tree[3] = new NumberedTreeNodeImpl(3, new EmberNodeImpl('tools'),
                                       { 1: new NumberedTreeNodeImpl(1, new EmberFunctionImpl('reset')) });
}

const server = new EmberServer(port, '127.0.0.1');
server.onSetValue = async (element, value) => {
    server.update(element, { value });
    return true;
};
server.on('error', (e) => console.error('provider error:', e));
server.on('clientError', (_client, e) => console.error('client error:', e && e.message));
server.init(tree).then(() => console.log(`ready ${port}`), (e) => {
    console.error('cannot listen:', e);
    process.exit(1);
});
