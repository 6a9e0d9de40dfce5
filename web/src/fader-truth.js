// What a fader's strip shows between the operator's hand and the console's lines.
// While the hand moves, its own level. After the release, the console's answers to the
// move (the levels sent, in the order sent, and the level it held before its first
// answer) are echoes on their way to the released level, which stays shown; the first
// line with any other level is the console's truth and is shown at once, as is every
// line once the released level came back or the hold ended. Pure: no clock, no page.

// The console reports a level it was sent within this much.
export const SAME_DB = 0.15;
export const sameDb = (a, b) => typeof a === 'number' && typeof b === 'number' && Math.abs(a - b) < SAME_DB;

export class FaderTruth {
  constructor(db = null) {
    this.console = db; // the console's last reported level
    this.phase = 'idle'; // 'moving' | 'released' | 'idle'
    this.own = null; // the operator's level while moving or released
    this.echoes = []; // levels the console may still answer with, in order
    this.at = 0; // the echo the console answered with last
  }

  // The hand takes the fader: the console's level now is the first of its possible answers.
  grab() {
    if (this.phase === 'idle') {
      this.echoes = [this.console];
      this.at = 0;
    }
    this.phase = 'moving';
  }

  move(db) {
    this.own = db;
  }

  // A level went to the console.
  sent(db) {
    this.echoes.push(db);
  }

  release(db) {
    this.own = db;
    this.phase = 'released';
  }

  // A line of the console: 'confirmed' (it holds the released level), 'echo' (an answer on
  // the way to it), 'overtaken' (another level: the move is over without it) or 'state'.
  heard(db) {
    this.console = db;
    if (this.phase === 'idle') return 'state';
    if (this.phase === 'released' && sameDb(db, this.own)) {
      this.phase = 'idle';
      return 'confirmed';
    }
    for (let i = this.at; i < this.echoes.length; i++)
      if (sameDb(this.echoes[i], db)) {
        this.at = i;
        return 'echo';
      }
    // While the hand moves, its level stays; what the console says next decides after the release.
    if (this.phase === 'moving') return 'state';
    this.phase = 'idle';
    return 'overtaken';
  }

  // The hold ended with no answer of the released level: the console's last state is shown.
  expire() {
    if (this.phase !== 'released') return false;
    this.phase = 'idle';
    return true;
  }

  shown() {
    return this.phase === 'idle' ? this.console : this.own;
  }
}
