#!/usr/bin/env bash
# The test command's guard against trees that hold fewer tests than the sources: a tree
# configured as the run command configures its own, and a test tree not yet built, both
# fail scripts/ctest-tree with a message that says why; the tree running this test runs
# every test its sources hold (scripts/check-tree).  usage: trees.test.sh BUILT_TREE
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
built=$1
work=$(mktemp -d /tmp/qv-trees-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# expect_refusal NAME DIR TEXT: ctest-tree on DIR fails and says TEXT.
expect_refusal() {
  local out
  if out=$("$root/scripts/ctest-tree" "$2" 2>&1); then
    fail "$1: ctest-tree passed: $out"
  elif ! grep -qF "$3" <<<"$out"; then
    fail "$1: the message does not say \"$3\": $out"
  fi
}

cmake -S "$root" -B "$work/run" -DQV_BUILD_TESTS=OFF >/dev/null || fail "configuring a tree without tests"
expect_refusal "a tree without tests" "$work/run" "holds no tests"
cmake -S "$root" -B "$work/unbuilt" -DQV_BUILD_TESTS=ON >/dev/null || fail "configuring a test tree"
expect_refusal "a test tree not built" "$work/unbuilt" "qv_unit_tests (backend/tests, label unit): not built"

summary=$("$root/scripts/check-tree" "$built" 2>&1) || fail "$summary"
[ "$failed" -eq 0 ] && echo "ok: both refused; $summary"
exit "$failed"
