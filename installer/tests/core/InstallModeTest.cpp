/*
 * Checks InstallPaths against a scratch staging root. installed() is true when either the unit
 * file or the service binary exists, every path is built beneath the root, fromEnvironment takes
 * that root from DESTDIR, and a dangling link does not count as installed.
 */
#include "core/InstallPaths.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// One table row: which of the two files to create, and the installed() answer expected.
struct ModeCase {
    const char* what;
    bool unit, binary;
    bool installed;
};
// Makes gtest print a failing case as its description.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class InstallMode : public ::testing::TestWithParam<ModeCase> {};

// The window opens in uninstall mode as soon as either file is there.
TEST_P(InstallMode, EitherFileMeansInstalled) {
    const auto& c = GetParam();
    Scratch root;
    const InstallPaths paths(root.path().string());
    if (c.unit) put(paths.unitFile(), "[Unit]\n");
    if (c.binary) putScript(paths.serviceBinary(), "exit 0\n");
    EXPECT_EQ(paths.installed(), c.installed);
}

INSTANTIATE_TEST_SUITE_P(Files, InstallMode,
                         ::testing::Values(ModeCase{"nothing", false, false, false},
                                           ModeCase{"unit only", true, false, true},
                                           ModeCase{"binary only", false, true, true},
                                           ModeCase{"both", true, true, true}));

TEST(InstallPaths, PathsSitUnderTheStagingRoot) {
    const InstallPaths staged("/tmp/stage root");
    EXPECT_EQ(staged.serviceBinary(),
              "/tmp/stage root/Library/Application Support/Kestrelund/Quorvanta/MIDI/quorvanta-midi-svc");
    EXPECT_EQ(staged.unitFile(), "/tmp/stage root/etc/systemd/user/local.kestrelund.quorvanta.midi.svc.service");
    // With no staging root given, the unit file is exactly kUnitFile.
    EXPECT_EQ(InstallPaths().unitFile(), InstallPaths::kUnitFile);
}

TEST(InstallPaths, StagingRootComesFromDestdir) {
    ::setenv("DESTDIR", "/tmp/staged", 1);
    EXPECT_EQ(InstallPaths::fromEnvironment().stagingRoot(), "/tmp/staged");
    ::unsetenv("DESTDIR");
    EXPECT_EQ(InstallPaths::fromEnvironment().stagingRoot(), "");
}

// A status query that fails counts as absent: a dangling link is no installation.
TEST(InstallPaths, DanglingLinkIsNotAnInstallation) {
    Scratch root;
    const InstallPaths paths(root.path().string());
    fs::create_directories(fs::path(paths.serviceBinary()).parent_path());
    fs::create_symlink(root / "nowhere", paths.serviceBinary());
    EXPECT_FALSE(paths.installed());
}

}  // namespace
