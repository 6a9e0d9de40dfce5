#!/usr/bin/python3
"""scripts/check-tree against a small fixture: a source tree with one or two tests per
program, and a test tree of real ctest files whose programs are scripts printing gtest
lists. Each case breaks the whole tree in one way and names what the refusal must say;
the run cases run the test command itself (scripts/ctest-tree, copied into the fixture's
sources so that it checks those) on the fixture's tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
CHECK = ROOT / "scripts" / "check-tree"
GTEST_SKIP = r"\[  SKIPPED \]"  # as gtest_discover_tests sets it

# program -> (label, source file, source text, names the program lists)
PROGRAMS = {
    "qv_unit_tests": ("unit", "backend/tests/core/CoreTest.cpp", """
        // TEST(Commented, Out) is no test
        TEST(Core, Plain) { EXPECT_EQ(R"(TEST(InRaw, String))", ""); }
        TEST_F(CoreFixture,
               SpreadOverLines) {}
        TEST_P(Levels, Clamp) {}
        INSTANTIATE_TEST_SUITE_P(Low, Levels, ::testing::Values(1, 2));
        INSTANTIATE_TEST_SUITE_P(High, Levels, ::testing::Values(3));
        TEST_P(Bare, Runs) {}
        INSTANTIATE_TEST_SUITE_P(, Bare, ::testing::Bool());
        """, ["Core.Plain", "CoreFixture.SpreadOverLines", "Low/Levels.Clamp/0", "Low/Levels.Clamp/1",
              "High/Levels.Clamp/0", "Bare.Runs/0", "Bare.Runs/1"]),
    "qv_integration_tests": ("integration", "backend/tests/integration/JackTest.cpp",
                             "TEST(Jack, Ports) {}", ["Jack.Ports"]),
    "qv_e2e_tests": ("e2e", "backend/tests/e2e/ServiceTest.cpp", "TEST(Service, Starts) {}\nTEST(Service, Stops) {}",
                     ["Service.Starts", "Service.Stops"]),
    "qv_memory_tests": ("e2e", "backend/tests/memory/MemoryTest.cpp", "TEST(Memory, Holds) {}", ["Memory.Holds"]),
    "qv_browser_tests": ("browser", "backend/tests/browser/BrowserTest.cpp",
                         'TEST(Browser, Views) { runSuite("main"); }\nTEST(Browser, Remote) { runSuite("remote"); }',
                         ["Browser.Views", "Browser.Remote"]),
    "installer_unit_tests": ("unit", "installer/tests/core/ModeTest.cpp", "TEST(Mode, Reads) {}", ["Mode.Reads"]),
    "installer_integration_tests": ("integration", "installer/tests/integration/HelperTest.cpp",
                                    "TEST(Helper, Installs) {}", ["Helper.Installs"]),
    "installer_window_tests": ("integration", "installer/tests/window/WindowTest.cpp", "TEST(Window, Shows) {}",
                               ["Window.Shows"]),
}
SCRIPT_TEST = "Web.Strings"
NOT_NAMED = "does not name it with why"
NODE_TEST = "web/tests/strings.test.mjs"
BROWSER_SUITE = """
if (GROUP === 'main') {
  test('the overview shows the surface', async () => {});
}
if (GROUP === 'remote') {
  test('a login from another machine', async () => {});
}
"""


class Fixture:
    def __init__(self, work):
        self.sources, self.tree = work / "src", work / "tree"
        self.listed = {program: list(names) for program, (_, _, _, names) in PROGRAMS.items()}
        self.registered = {program: list(names) for program, names in self.listed.items()}
        self.labels = {program: label for program, (label, _, _, _) in PROGRAMS.items()}
        self.not_built, self.left_out, self.scripts = set(), [], [SCRIPT_TEST]
        self.props = {}        # ctest name -> "PROPERTY value" lines
        self.skipping = set()  # gtest names whose program reports them skipped when run
        self.switched_off = "# NAME -- why\n"
        for _, path, text, _ in PROGRAMS.values():
            self.write(self.sources / path, text)
        self.write(self.sources / "backend/tests/support/Helper.cpp",
                   "void need() { if (missing()) GTEST_SKIP() << \"a part is missing\"; }")
        self.write(self.sources / "backend/tests/CMakeLists.txt",
                   f"add_test(NAME {SCRIPT_TEST}\n  COMMAND node --test strings.test.mjs)\n")
        self.write(self.sources / NODE_TEST, "test('every language has every key', () => {});\n"
                   "test('a key left out', { skip: false }, () => {});\n")
        self.write(self.sources / "web/tests/browser.mjs", BROWSER_SUITE)
        (self.sources / "scripts").mkdir()
        for script in ("check-tree", "ctest-tree"):
            shutil.copy(ROOT / "scripts" / script, self.sources / "scripts" / script)

    @staticmethod
    def write(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def add_test(self, program, name, text=None):
        """A test in the program's source file, listed and registered as gtest does."""
        path = self.sources / PROGRAMS[program][1]
        path.write_text(path.read_text() + "\n" + (text or "TEST({}, {}) {{}}".format(*name.split("."))))
        self.listed[program].append(name)
        self.registered[program].append(name)
        if "DISABLED_" in name:
            self.props.setdefault(name, []).append("DISABLED TRUE")

    def build(self):
        """Writes the test tree as the fixture now describes it."""
        shutil.rmtree(self.tree, ignore_errors=True)
        lines = []
        for program, names in self.registered.items():
            if program in self.not_built:
                lines.append(f"add_test({program}_NOT_BUILT {program}_NOT_BUILT)")
                continue
            if program not in self.listed:
                continue
            exe = self.tree / "bin" / program
            listing = {}
            for name in self.listed[program]:
                suite, test = name.split(".", 1)
                listing.setdefault(suite, []).append(test)
            text = "".join(f"{suite}.\n" + "".join(f"  {t}  # GetParam() = 1\n" for t in tests)
                           for suite, tests in listing.items())
            skips = "".join(f"  --gtest_filter={n}) echo '[  SKIPPED ]' ;;\n" for n in self.skipping)
            self.write(exe, f"#!/bin/sh\ncase \"$1\" in\n{skips}  --gtest_list_tests) cat <<'EOF'\n{text}EOF\n;;\nesac\n")
            exe.chmod(0o755)
            for name in names:
                lines.append(f"add_test([=[{name}]=] {exe} [=[--gtest_filter={name}]=])")
                props = [f"SKIP_REGULAR_EXPRESSION [==[{GTEST_SKIP}]==]"] + self.props.get(name, [])
                if self.labels[program]:
                    props.append(f"LABELS {self.labels[program]}")
                lines += [f"set_tests_properties([=[{name}]=] PROPERTIES {p})" for p in props]
        for name in self.scripts:
            lines.append(f"add_test({name} true {self.sources / NODE_TEST})")
            lines += [f"set_tests_properties({name} PROPERTIES {p})" for p in ["LABELS unit"] + self.props.get(name, [])]
        self.write(self.tree / "CTestTestfile.cmake", "\n".join(lines) + "\n")
        self.write(self.tree / "tests-left-out.txt", "".join(f + "\n" for f in self.left_out))
        self.write(self.sources / "tests-switched-off.txt", self.switched_off)

    def check(self):
        self.build()
        run = subprocess.run([str(CHECK), str(self.tree), "--sources", str(self.sources)],
                             capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def run(self, env):
        """The test command on the tree: its status and what it said."""
        self.build()
        run = subprocess.run(["bash", str(self.sources / "scripts/ctest-tree"), str(self.tree)],
                             capture_output=True, text=True, env={**os.environ, "QV_JOBS": "2", **env})
        return run.returncode, run.stdout + run.stderr


def remove_program(f, program):
    del f.listed[program]
    del f.registered[program]


def left_out_browser(f):
    f.left_out.append("backend/tests/browser")
    remove_program(f, "qv_browser_tests")


def disable_stops(f, entries):
    f.props["Service.Stops"] = ["DISABLED TRUE"]
    f.switched_off += entries


def without_remote_browser_test(f):
    path = f.sources / PROGRAMS["qv_browser_tests"][1]
    path.write_text('TEST(Browser, Views) { runSuite("main"); }')
    f.listed["qv_browser_tests"].remove("Browser.Remote")
    f.registered["qv_browser_tests"].remove("Browser.Remote")


def skip_plain(f):
    f.skipping.add("Core.Plain")


# name, how the tree is broken, texts the answer must hold (none: the tree passes)
CASES = [
    ("a whole tree", lambda f: None, None),
    ("a tree that leaves the browser tests out on purpose", left_out_browser, None),
    ("one test program removed", lambda f: remove_program(f, "qv_e2e_tests"),
     ["qv_e2e_tests (backend/tests/e2e, label e2e): is not in the tree", "Service.Starts, Service.Stops"]),
    ("one parameterised suite short of an instantiation",
     lambda f: [f.listed["qv_unit_tests"].remove(n) for n in ["High/Levels.Clamp/0"]],
     ["qv_unit_tests (backend/tests, label unit): lists 6 tests but lacks 1", "High/Levels.Clamp/*"]),
    ("a suite without prefix missing",
     lambda f: [f.listed["qv_unit_tests"].remove(n) for n in ["Bare.Runs/0", "Bare.Runs/1"]],
     ["qv_unit_tests", "Bare.Runs/*"]),
    ("a test of a folder not listed", lambda f: f.listed["installer_window_tests"].clear(),
     ["installer_window_tests", "lacks 1", "Window.Shows"]),
    ("a program not built", lambda f: f.not_built.add("qv_integration_tests"),
     ["qv_integration_tests (backend/tests/integration, label integration): not built"]),
    ("a listed test ctest does not register", lambda f: f.registered["qv_e2e_tests"].remove("Service.Stops"),
     ["qv_e2e_tests", "ctest registers 1 of the 2 tests it lists; missing: Service.Stops"]),
    ("a program without its label", lambda f: f.labels.update(installer_unit_tests="integration"),
     ["installer_unit_tests", "1 tests lack the label unit: Mode.Reads"]),
    ("an added test not registered", lambda f: f.scripts.clear(),
     ["backend/tests/CMakeLists.txt: the test Web.Strings is not registered"]),
    ("a program left out that was not to be", lambda f: remove_program(f, "qv_browser_tests"),
     ["qv_browser_tests", "is not in the tree"]),
    ("tests in a folder no program runs",
     lambda f: f.write(f.sources / "installer/tests/Loose.cpp", "TEST(Loose, One) {}"),
     ["installer/tests: holds tests no program runs: Loose.One"]),
    ("a parameterised test never instantiated",
     lambda f: f.write(f.sources / "backend/tests/core/Orphan.cpp", "TEST_P(Orphan, Never) {}"),
     ["TEST_P Orphan.Never has no INSTANTIATE_TEST_SUITE_P"]),
    ("an instantiation that lists one of its two parameter values",
     lambda f: f.listed["qv_unit_tests"].remove("Low/Levels.Clamp/1"),
     ["Low/Levels.Clamp: lists 1 of the 2 parameter values its source holds", NOT_NAMED]),
    ("a disabled test", lambda f: f.props.update({"Service.Stops": ["DISABLED TRUE"]}),
     ["Service.Stops: disabled (DISABLED), and tests-switched-off.txt does not name it"]),
    ("a test expected to fail", lambda f: f.props.update({"Jack.Ports": ["WILL_FAIL TRUE"]}),
     ["Jack.Ports: expected to fail (WILL_FAIL)", NOT_NAMED]),
    ("a script test skipped on its exit code", lambda f: f.props.update({SCRIPT_TEST: ["SKIP_RETURN_CODE 77"]}),
     ["Web.Strings: skipped on an exit code (SKIP_RETURN_CODE)", NOT_NAMED]),
    ("a test renamed DISABLED_", lambda f: f.add_test("qv_e2e_tests", "Service.DISABLED_Restarts"),
     ["Service.DISABLED_Restarts: disabled (DISABLED); disabled by its name (DISABLED_)", NOT_NAMED]),
    ("a test that skips itself",
     lambda f: f.add_test("qv_unit_tests", "Core.Later", "TEST(Core, Later) {\n  GTEST_SKIP() << \"not yet\";\n}"),
     ["Core.Later: skips itself (GTEST_SKIP)", NOT_NAMED]),
    ("a disabled test named with why", lambda f: disable_stops(f, "Service.Stops -- the console firmware hangs it\n"),
     None),
    ("a disabled test named without why", lambda f: disable_stops(f, "Service.Stops\nService.Stops --  \n"),
     ["tests-switched-off.txt:2: Service.Stops is named without a reason",
      "tests-switched-off.txt:3: Service.Stops is named without a reason", "Service.Stops: disabled (DISABLED)"]),
    ("a node test case skipped",
     lambda f: f.write(f.sources / NODE_TEST, "test.skip('every language has every key', () => {});\n"),
     ["web/tests/strings.test.mjs: every language has every key: is marked skip", NOT_NAMED]),
    ("a node test case skipped by its options",
     lambda f: f.write(f.sources / NODE_TEST, "test('a key left out', { todo: 'later' }, () => {});\n"),
     ["web/tests/strings.test.mjs: a key left out: is marked todo", NOT_NAMED]),
    ("a node test file no test runs", lambda f: f.write(f.sources / "web/tests/matrix.test.mjs", "test('a', () => {});"),
     ["web/tests/matrix.test.mjs: no registered test runs it"]),
    ("a browser group no test of its program runs", without_remote_browser_test,
     ["web/tests/browser.mjs: its group remote is run by no test of qv_browser_tests"]),
    ("a browser case switched off",
     lambda f: f.write(f.sources / "web/tests/browser.mjs", BROWSER_SUITE.replace("test(", "test.only(", 1)),
     ["web/tests/browser.mjs: the overview shows the surface: is marked only", NOT_NAMED]),
]


# The test command on a tree: name, how the tree is set, the environment, whether it
# passes, and texts its answer must hold.
RUN_CASES = [
    ("a whole tree", lambda f: None, {}, True, ["every test that was to run ran"]),
    ("a disabled test no list names", lambda f: f.props.update({"Service.Stops": ["DISABLED TRUE"]}), {}, False,
     ["Service.Stops: disabled (DISABLED)"]),
    ("a test that skipped", skip_plain, {}, False,
     ["the run of", "Core.Plain: did not run (SKIP_REGULAR_EXPRESSION_MATCHED)", NOT_NAMED]),
    ("a test that skipped, named with why",
     lambda f: (skip_plain(f), setattr(f, "switched_off", "Core.Plain -- needs a console on the bench\n")), {}, True,
     ["every test that was to run ran"]),
    ("a test that skipped on a developer's machine", skip_plain, {"QV_ALLOW_MISSING_PARTS": "1"}, True,
     ["Core.Plain: did not run; let pass by QV_ALLOW_MISSING_PARTS=1"]),
]


def outcomes(cases, act):
    """Each case's fixture, status and output: the cases run side by side, each in a
    directory of its own, for they spend their time waiting for ctest."""
    def one(case):
        with tempfile.TemporaryDirectory(prefix="qv-check-tree.") as work:
            fixture = Fixture(Path(work))
            case[1](fixture)
            return (fixture, *act(fixture, case))
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(one, cases))


class CheckTree(unittest.TestCase):
    def test_cases(self):
        for (name, _, says), (fixture, status, out) in zip(CASES, outcomes(CASES, lambda f, _: f.check())):
            with self.subTest(name):
                if says is None:
                    self.assertEqual(status, 0, out)
                    self.assertIn("8 test programs" if not fixture.left_out else "7 test programs", out)
                else:
                    self.assertEqual(status, 1, out)
                    for text in says:
                        self.assertIn(text, out)

    def test_the_test_command(self):
        def run(fixture, case):
            return fixture.run({"QV_ALLOW_MISSING_PARTS": ""} | case[2])
        for (name, _, _, passes, says), (_, status, out) in zip(RUN_CASES, outcomes(RUN_CASES, run)):
            with self.subTest(name):
                self.assertEqual(status == 0, passes, out)
                for text in says:
                    self.assertIn(text, out)

    def test_a_tree_without_tests(self):
        with tempfile.TemporaryDirectory(prefix="qv-check-tree.") as work:
            run = subprocess.run([str(CHECK), work], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("holds no tests", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
