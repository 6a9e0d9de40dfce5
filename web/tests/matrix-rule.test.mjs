// The matrix text editor's preview counts what the service keeps and drops by the rule
// the service follows: every case of the table the service's own test runs too. Run by
// ctest (node --test).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { replaceCounts } from '../src/matrix-rule.js';

const table = readFileSync(new URL('../../backend/tests/fixtures/matrix-replace-cases.txt', import.meta.url), 'utf8');
const cases = table.split('\n').filter((line) => line && !line.startsWith('#')).map((line) => {
  const [name, kept, dropped, ...list] = line.split(' | ');
  return { name, kept: Number(kept), dropped: Number(dropped), list: JSON.parse(list.join(' | ')) };
});

test('the table holds cases', () => assert.ok(cases.length >= 10));

for (const c of cases)
  test(c.name, () => assert.deepEqual(replaceCounts(c.list), { kept: c.kept, dropped: c.dropped }));
