#!/usr/bin/python3
"""scripts/check-tree against a small fixture: a source tree with one or two tests per
program, and a test tree of real ctest files whose programs are scripts printing gtest
lists. Each case breaks the whole tree in one way and names what the refusal must say."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
CHECK = ROOT / "scripts" / "check-tree"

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
    "qv_browser_tests": ("browser", "backend/tests/browser/BrowserTest.cpp", "TEST(Browser, Views) {}",
                         ["Browser.Views"]),
    "installer_unit_tests": ("unit", "installer/tests/core/ModeTest.cpp", "TEST(Mode, Reads) {}", ["Mode.Reads"]),
    "installer_integration_tests": ("integration", "installer/tests/integration/HelperTest.cpp",
                                    "TEST(Helper, Installs) {}", ["Helper.Installs"]),
    "installer_window_tests": ("integration", "installer/tests/window/WindowTest.cpp", "TEST(Window, Shows) {}",
                               ["Window.Shows"]),
}
SCRIPT_TEST = "Web.Strings"


class Fixture:
    def __init__(self, work):
        self.sources, self.tree = work / "src", work / "tree"
        self.listed = {program: list(names) for program, (_, _, _, names) in PROGRAMS.items()}
        self.registered = {program: list(names) for program, names in self.listed.items()}
        self.labels = {program: label for program, (label, _, _, _) in PROGRAMS.items()}
        self.not_built, self.left_out, self.scripts = set(), [], [SCRIPT_TEST]
        for _, path, text, _ in PROGRAMS.values():
            self.write(self.sources / path, text)
        self.write(self.sources / "backend/tests/support/Helper.cpp", "int helper() { return 1; }")
        self.write(self.sources / "backend/tests/CMakeLists.txt",
                   f"add_test(NAME {SCRIPT_TEST}\n  COMMAND node strings.test.mjs)\n")

    @staticmethod
    def write(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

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
            self.write(exe, f"#!/bin/sh\ncat <<'EOF'\n{text}EOF\n")
            exe.chmod(0o755)
            for name in names:
                lines.append(f"add_test([=[{name}]=] {exe} [=[--gtest_filter={name}]=])")
                if self.labels[program]:
                    lines.append(f"set_tests_properties([=[{name}]=] PROPERTIES LABELS {self.labels[program]})")
        for name in self.scripts:
            lines.append(f"add_test({name} true)")
            lines.append(f"set_tests_properties({name} PROPERTIES LABELS unit)")
        self.write(self.tree / "CTestTestfile.cmake", "\n".join(lines) + "\n")
        self.write(self.tree / "tests-left-out.txt", "".join(f + "\n" for f in self.left_out))

    def check(self):
        self.build()
        run = subprocess.run([str(CHECK), str(self.tree), "--sources", str(self.sources)],
                             capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


def remove_program(f, program):
    del f.listed[program]
    del f.registered[program]


def left_out_browser(f):
    f.left_out.append("backend/tests/browser")
    remove_program(f, "qv_browser_tests")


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
]


class CheckTree(unittest.TestCase):
    def test_cases(self):
        for name, breaks, says in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="qv-check-tree.") as work:
                fixture = Fixture(Path(work))
                breaks(fixture)
                status, out = fixture.check()
                if says is None:
                    self.assertEqual(status, 0, out)
                    self.assertIn("7 test programs" if not fixture.left_out else "6 test programs", out)
                else:
                    self.assertEqual(status, 1, out)
                    for text in says:
                        self.assertIn(text, out)

    def test_a_tree_without_tests(self):
        with tempfile.TemporaryDirectory(prefix="qv-check-tree.") as work:
            run = subprocess.run([str(CHECK), work], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("holds no tests", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
