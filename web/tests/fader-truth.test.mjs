// What a fader's strip shows after the hand lets go, over the orders in which a console's
// lines arrive on slow links, from the desk and from other operators. Run by ctest (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { FaderTruth } from '../src/fader-truth.js';

// Each case: the console's level before, the levels sent while moving (the last is the
// release), then the console's lines; what each line makes of the strip ([outcome, shown]).
const CASES = [
  ['echoes in order, then the released level', -20, [-18, -16, -14], [
    [-18, 'echo', -14], [-16, 'echo', -14], [-14, 'confirmed', -14]]],
  ['echoes coalesced by the service: only some come back', -20, [-18, -16, -14, -12], [
    [-16, 'echo', -12], [-12, 'confirmed', -12]]],
  ['a line of another channel repeats the level held before the move', -20, [-18, -16], [
    [-20, 'echo', -16], [-18, 'echo', -16], [-16, 'confirmed', -16]]],
  ['the desk moves the fader 0.3 s after the release, before the echo of the release', -20, [-18, -19], [
    [-18, 'echo', -19], [-39, 'overtaken', -39], [-19, 'state', -19], [-39, 'state', -39]]],
  ['the desk moves the fader 0.7 s after the release, after its echo', -20, [-18, -19], [
    [-19, 'confirmed', -19], [-39, 'state', -39]]],
  ['an echo out of order is no echo: the console went back', -20, [-18, -16, -14], [
    [-16, 'echo', -14], [-18, 'overtaken', -18]]],
  ['another operator drags the same fader: the first of their levels is shown at once', -20, [-10, 0, 4.1], [
    [-10, 'echo', 4.1], [-50, 'overtaken', -50], [0, 'state', 0], [-76.8, 'state', -76.8]]],
  ['a level already held: the first line confirms it', -20, [-20], [
    [-20, 'confirmed', -20]]],
  ['within the console\'s rounding', -20, [-18.25], [
    [-18.2, 'confirmed', -18.2]]],
  ['down to −∞', -20, [-60, -100], [[-60, 'echo', -100], [-100, 'confirmed', -100]]],
];

test('after the release echoes keep the released level, any other level is shown at once', () => {
  for (const [name, before, moves, lines] of CASES) {
    const truth = new FaderTruth(before);
    truth.grab();
    for (const db of moves) {
      truth.move(db);
      truth.sent(db);
    }
    truth.release(moves.at(-1));
    assert.equal(truth.shown(), moves.at(-1), name);
    const seen = lines.map(([db]) => [truth.heard(db), truth.shown()]);
    assert.deepEqual(seen, lines.map(([, outcome, shown]) => [outcome, shown]), name);
  }
});

test('while the hand moves its own level stays, and the console\'s lines then decide', () => {
  const truth = new FaderTruth(-20);
  truth.grab();
  truth.move(-15);
  truth.sent(-15);
  // Another operator's level arrives mid-move: not shown under the hand.
  assert.deepEqual([truth.heard(-40), truth.shown()], ['state', -15]);
  truth.move(-10);
  truth.sent(-10);
  truth.release(-10);
  assert.deepEqual([truth.heard(-15), truth.shown()], ['echo', -10]);
  assert.deepEqual([truth.heard(-10), truth.shown()], ['confirmed', -10]);
});

test('when the hold ends without the released level the console\'s last state is shown', () => {
  const truth = new FaderTruth(-20);
  truth.grab();
  truth.sent(-18);
  truth.release(-18);
  // Nothing came back: an echo of the level held before keeps the operator's.
  assert.deepEqual([truth.heard(-20), truth.shown()], ['echo', -18]);
  assert.equal(truth.expire(), true);
  assert.equal(truth.shown(), -20);
  assert.equal(truth.expire(), false);
  // A second grab starts from the console's level, not from the last move's echoes.
  truth.grab();
  truth.sent(-5);
  truth.release(-5);
  assert.deepEqual([truth.heard(-18), truth.shown()], ['overtaken', -18]);
});

test('a grab while the last release still waits keeps its echoes', () => {
  const truth = new FaderTruth(-20);
  truth.grab();
  truth.sent(-18);
  truth.release(-18);
  truth.grab();
  truth.sent(-12);
  truth.release(-12);
  assert.deepEqual([truth.heard(-20), truth.heard(-18), truth.heard(-12)], ['echo', 'echo', 'confirmed']);
});
