// MIDI messages in words, for the monitor.
const NOTES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const noteName = (n) => `${NOTES[n % 12]}${Math.floor(n / 12) - 1}`;

export function describe(bytes) {
  const [s, a = 0, b = 0] = bytes;
  if (s === undefined) return '';
  if (s === 0xf0) return `SysEx ${bytes.length} bytes`;
  const ch = (s & 0x0f) + 1;
  switch (s & 0xf0) {
    case 0x80: return `Note Off ch ${ch} ${noteName(a)} vel ${b}`;
    case 0x90: return b ? `Note On ch ${ch} ${noteName(a)} vel ${b}` : `Note Off ch ${ch} ${noteName(a)} (vel 0)`;
    case 0xa0: return `Poly Pressure ch ${ch} ${noteName(a)} ${b}`;
    case 0xb0: return `Control Change ch ${ch} CC ${a} = ${b}`;
    case 0xc0: return `Program Change ch ${ch} ${a}`;
    case 0xd0: return `Channel Pressure ch ${ch} ${a}`;
    case 0xe0: return `Pitch Bend ch ${ch} ${a | (b << 7)}`;
  }
  const system = { 0xf1: 'MTC Quarter Frame', 0xf2: 'Song Position', 0xf3: 'Song Select', 0xf6: 'Tune Request', 0xf8: 'Clock', 0xfa: 'Start', 0xfb: 'Continue', 0xfc: 'Stop', 0xfe: 'Active Sensing', 0xff: 'Reset' };
  return system[s] || `Status ${s.toString(16).toUpperCase()}`;
}

export const hex = (bytes) => bytes.map((x) => x.toString(16).toUpperCase().padStart(2, '0')).join(' ');
