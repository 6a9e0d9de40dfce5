// UI strings of the other languages; a key missing here shows in English.
export const de = {};
export const es = {};
export const fr = {};
export const it = {};
export const nl = {};
export const pt = {};
