/*
 * Tests how the install script is called: the quoted shell line, the argument vector and
 * environment planned for root and for pkexec, and runProcess itself. Hostile resource paths go
 * through both the shell line and the planned argv. A script that prints its own words
 * NUL-terminated proves each arrives whole and that no injected command ran. runProcess is checked
 * for merged output, exit status, a missing program, and a timeout that must also stop a
 * backgrounded grandchild.
 */
#include "core/ScriptRunner.h"
#include "core/ShellCommand.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

TEST(ShellQuote, SingleQuotesEveryWord) {
    // An empty word still becomes two quotes, so it stays one argument; an inner quote closes the
    // quoting, is escaped, and reopens it.
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(scriptCommandLine("/a b/install_helper.sh", "install", "/a b"),
              "/bin/bash '/a b/install_helper.sh' 'install' '/a b' 2>&1");
}

// Splits on NUL terminators; the script ends every word with a NUL, so nothing trails after the
// last one.
Strings splitNul(const std::string& text) {
    Strings words;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(text.substr(start, end - start));
    return words;
}

// A resource folder whose path is built to break a careless shell line.
class HostilePath : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        resources = scratch.path() / GetParam();
        script = resources / "install_helper.sh";
        // Prints how it was called, one NUL-terminated word each: its own path, then the arguments.
        putScript(script, "printf '%s\\0' \"$0\" \"$@\"\n");
        // $0 is the script path as bash received it, so the first expected word is the path passed
        // in.
        expected = {script.string(), "install", resources.string()};
    }
    Scratch scratch;
    fs::path resources, script;
    Strings expected;
};

TEST_P(HostilePath, CommandLineKeepsEachArgumentWhole) {
    const std::string line = scriptCommandLine(script.string(), "install", resources.string());
    // Runs the quoted line through /bin/sh -c, as a caller that can only hand over a string would.
    const ScriptOutcome run = runProcess({"/bin/sh", "-c", line}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(splitNul(run.output), expected);
    // The marker file appears only if a $(...), backtick or ; in the path was executed.
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

TEST_P(HostilePath, ArgumentVectorKeepsEachArgumentWhole) {
    const ScriptRequest request{script.string(), "install", resources.string(), ""};
    // As root the plan is a direct /bin/bash call, so the argv runs with no shell in between.
    const ScriptLaunch launch = planScriptLaunch(request, true, "");
    const ScriptOutcome run = runProcess(launch.argv, launch.env);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(splitNul(run.output), expected);
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

// Folder names with quotes, expansions, command substitution, backticks, a newline, a backslash
// and a quote-breaking sequence.
INSTANTIATE_TEST_SUITE_P(Paths, HostilePath,
                         ::testing::Values("plain", "two words", "it's", "say \"hi\"", "$HOME and ${PATH}",
                                           "$(touch ../pwned)", "`touch ../pwned`", "new\nline", "back\\slash",
                                           "'; touch ../pwned; echo '", "all ' \" $x `y` \\ \n at once"));

struct LaunchCase {
    const char* what;
    bool root;
    std::string stagingRoot, sudoUid;
    Strings argv;
    Strings envHas, envLacks;
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.what; }

class LaunchTable : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTable, ArgumentsAndEnvironment) {
    const auto& c = GetParam();
    const ScriptLaunch launch = planScriptLaunch({"/r/install_helper.sh", "install", "/r", c.stagingRoot}, c.root,
                                                 c.sudoUid);
    EXPECT_EQ(launch.argv, c.argv);
    EXPECT_EQ(launch.throughPkexec, !c.root);
    for (const auto& e : c.envHas) EXPECT_NE(std::find(launch.env.begin(), launch.env.end(), e), launch.env.end()) << e;
    for (const auto& e : c.envLacks)
        for (const auto& have : launch.env) EXPECT_NE(have.rfind(e, 0), 0u) << have;
}

const Strings bashCall{"/bin/bash", "/r/install_helper.sh", "install", "/r"};

// SUDO_UID passes only as a number. The pkexec rows check no environment, since pkexec clears it
// and DESTDIR moves into env's arguments.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchTable,
    ::testing::Values(
        LaunchCase{"root runs the script itself with a fixed environment", true, "", "", bashCall,
                   {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, {"DESTDIR=", "SUDO_UID=", "HOME=", "BASH_ENV="}},
        LaunchCase{"root passes the staging root and the sudo user", true, "/tmp/st age", "1000", bashCall,
                   {"DESTDIR=/tmp/st age", "SUDO_UID=1000"}, {}},
        LaunchCase{"a sudo user that is not a number is dropped", true, "", "1000;x", bashCall, {}, {"SUDO_UID="}},
        LaunchCase{"others go through pkexec", false, "", "",
                   {"/usr/bin/pkexec", "/bin/bash", "/r/install_helper.sh", "install", "/r"}, {}, {}},
        LaunchCase{"pkexec clears the environment: the staging root goes through env", false, "/tmp/st", "",
                   {"/usr/bin/pkexec", "/usr/bin/env", "DESTDIR=/tmp/st", "/bin/bash", "/r/install_helper.sh",
                    "install", "/r"},
                   {}, {}}));

TEST(RunProcess, MergesOutputAndReportsStatus) {
    // stderr shares the pipe with stdout, so the two echoes arrive in order.
    const ScriptOutcome run = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {});
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.output, "out\nerr\n");
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    const ScriptOutcome run = runProcess({"/nonexistent/bash"}, {});
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.startError.find("/nonexistent/bash"), std::string::npos);
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool stopped(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter sits one space after the last ')', and rfind skips any ')' inside the
    // command name.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
    const auto started = std::chrono::steady_clock::now();
    // The shell prints its background sleep's pid first, then waits; the 2 s timeout must kill
    // both.
    const ScriptOutcome run =
        runProcess({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(2));
    // Far below the 60 s sleep, so the run was ended by the timeout rather than by the child.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.signal, SIGKILL);
    const std::string grandchild = run.output.substr(0, run.output.find('\n'));
    ASSERT_FALSE(grandchild.empty());
    // The grandchild may take a moment to die after the group kill, so it is polled every 20 ms
    // for up to 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped(grandchild) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stopped(grandchild)) << "the background child outlived the timeout";
}

}  // namespace
