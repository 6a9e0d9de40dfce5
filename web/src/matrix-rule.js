// What the service keeps of a matrix list it is given to replace the matrix with: a
// complete connection (texts that are not empty, whole numbers in range) and, of several
// for one strip, the last. The shared table backend/tests/fixtures/matrix-replace-cases.txt
// holds both this rule and the service's to the same answers.
const text = (v) => typeof v === 'string' && v !== '';
const whole = (v, max) => Number.isInteger(v) && v >= 0 && v <= max;

export function replaceCounts(list) {
  const strips = new Set();
  for (const c of list)
    if (c && text(c.coreId) && whole(c.faderId, 2 ** 31 - 1) && text(c.surfaceKind) && text(c.surfaceName) && whole(c.mc, 7))
      strips.add(JSON.stringify([c.surfaceKind, c.surfaceName, c.mc]));
  return { kept: strips.size, dropped: list.length - strips.size };
}
