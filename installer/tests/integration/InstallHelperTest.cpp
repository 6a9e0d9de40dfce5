/*
 * Runs the real install_helper.sh under bash against a scratch staging root whose name holds a
 * space, handed over through DESTDIR, and inspects what it leaves on disk. The fixture's helper()
 * builds the argv and a fixed environment, and install() and uninstall() add the resource folder.
 * expectSuccess and expectFailure judge each run by exit status and by readScriptResult together.
 * Tests cover file placement and modes, reinstall, removal that keeps user data and folders it did
 * not make, refused calls, odd paths, failed steps and planted links. The last two tests need
 * root.
 */
#include "core/InstallPaths.h"
#include "core/ScriptRunner.h"
#include "support/Scratch.h"
#include "support/SystemStandIn.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The unit path as the script refers to it, without the staging root; the wants link must point
// here.
constexpr const char* kUnitTarget = "/etc/systemd/user/local.kestrelund.quorvanta.midi.svc.service";

// install_helper.sh for real, as root, against a staging root whose path holds a space.
class InstallHelper : public ::testing::Test {
protected:
    // Each test starts with a small executable as the one program the script copies.
    void SetUp() override { putScript(resources / "quorvanta-midi-svc", "echo service one\n"); }

    // Runs the helper directly under bash with only PATH and DESTDIR, so the tests see the
    // script's own behaviour rather than the launch planning.
    ScriptOutcome helper(const Strings& args, const std::string& destdir) {
        Strings argv{"/bin/bash", QV_INSTALL_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, {"PATH=/usr/bin:/bin", "DESTDIR=" + destdir});
    }
    ScriptOutcome helper(const Strings& args) { return helper(args, root.string()); }
    ScriptOutcome install() { return helper({"install", resources.string()}); }
    ScriptOutcome uninstall() { return helper({"uninstall", resources.string()}); }

    static void expectSuccess(const ScriptOutcome& run) {
        // The exit status and readScriptResult's success-line check must both agree.
        EXPECT_TRUE(run.exited && run.exitStatus == 0) << run.output;
        EXPECT_TRUE(readScriptResult(run).success) << run.output;
    }
    static void expectFailure(const ScriptOutcome& run) {
        EXPECT_NE(run.exitStatus, 0) << run.output;
        // A failed run must not print the success line anywhere, not merely last.
        EXPECT_EQ(run.output.find("MIDI_HELPER_OK"), std::string::npos) << run.output;
        EXPECT_FALSE(readScriptResult(run).success);
    }

    fs::path dataDir() const { return fs::path(paths.serviceBinary()).parent_path(); }
    // The enablement link sits in default.target.wants under the stage, named after the unit file.
    fs::path wantsLink() const { return root / "etc/systemd/user/default.target.wants" / fs::path(kUnitTarget).filename(); }
    // Every file and link below the staging root, as relative paths.
    Strings filesUnderRoot() const {
        Strings found;
        if (!fs::exists(root)) return found;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (!e.is_directory() || e.is_symlink()) found.push_back(fs::relative(e.path(), root).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    Scratch scratch;
    // Members are initialised in declaration order, so scratch exists before root, resources and
    // paths are built from it.
    fs::path root = scratch / "stage root";
    fs::path resources = scratch / "resources";
    InstallPaths paths{root.string()};
};

TEST_F(InstallHelper, InstallPutsServiceAndUnitWhereTheInstallerLooks) {
    EXPECT_FALSE(paths.installed());
    const ScriptOutcome run = install();
    expectSuccess(run);
    EXPECT_TRUE(paths.installed());
    EXPECT_EQ(slurp(paths.serviceBinary()), slurp(resources / "quorvanta-midi-svc"));
    // Only the permission bits are compared: the copied service must be 0755.
    EXPECT_EQ(fs::status(paths.serviceBinary()).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));

    const std::string unit = slurp(paths.unitFile());
    // ExecStart names the unstaged path, quoted because of its spaces.
    EXPECT_NE(unit.find("\nExecStart=\"/Library/Application Support/Kestrelund/Quorvanta/MIDI/quorvanta-midi-svc\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nConditionUser=0\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=default.target"), std::string::npos) << unit;
    // read_symlink returns the link text, which must be the unstaged unit path.
    EXPECT_EQ(fs::read_symlink(wantsLink()), kUnitTarget);
    // With a staging root, the script reports that it left systemd alone.
    EXPECT_NE(run.output.find("systemd left alone"), std::string::npos) << run.output;

    // Nothing but the one named program, its unit and the link to start it at login.
    EXPECT_EQ(filesUnderRoot(),
              (Strings{"Library/Application Support/Kestrelund/Quorvanta/MIDI/quorvanta-midi-svc",
                       "etc/systemd/user/default.target.wants/local.kestrelund.quorvanta.midi.svc.service",
                       "etc/systemd/user/local.kestrelund.quorvanta.midi.svc.service"}));
}

TEST_F(InstallHelper, InstallAgainReplacesTheService) {
    expectSuccess(install());
    putScript(resources / "quorvanta-midi-svc", "echo service two\n");
    expectSuccess(install());
    EXPECT_NE(slurp(paths.serviceBinary()).find("service two"), std::string::npos);
    // Three files means the reinstall left no temporary copy behind.
    EXPECT_EQ(filesUnderRoot().size(), 3u) << "temporary files left behind";
}

TEST_F(InstallHelper, RemoveDeletesOnlyWhatTheInstallationMade) {
    expectSuccess(install());
    const std::vector<std::pair<std::string, std::string>> userData{
        {"settings.json", "{\"cores\":[]}"},   {"matrix.json", "{\"channels\":[]}"},
        {"Presets/Morning.json", "{}"},          {"ui_password.dat", "pbkdf2$200000$aa$bb\n"},
        {"quorvanta-midi.cfg", "[midi]\nbackend=auto\n"}};
    // Data written into the service's folder after install, which removal must keep byte for byte.
    for (const auto& [name, text] : userData) put(dataDir() / name, text);

    const ScriptOutcome run = uninstall();
    expectSuccess(run);
    EXPECT_FALSE(paths.installed());
    EXPECT_FALSE(fs::exists(fs::symlink_status(wantsLink())));
    for (const auto& [name, text] : userData) EXPECT_EQ(slurp(dataDir() / name), text) << name;
    EXPECT_NE(run.output.find("Kept the user's data"), std::string::npos) << run.output;

    expectSuccess(uninstall());  // again: nothing left to do is no failure
    for (const auto& [name, text] : userData) EXPECT_EQ(slurp(dataDir() / name), text) << name;
}

// Every folder the installation made goes with it once empty, also after a second
// installation over the first; the staging root itself stays.
TEST_F(InstallHelper, RemoveTakesTheEmptyFoldersItMadeAlong) {
    expectSuccess(install());
    expectSuccess(install());
    expectSuccess(uninstall());
    EXPECT_TRUE(fs::is_directory(root));
    // The streamed message is built only on failure, naming the first leftover entry.
    EXPECT_TRUE(fs::is_empty(root)) << "left behind: " << fs::begin(fs::directory_iterator(root))->path();
    expectSuccess(uninstall());
}

// Folders that were there before stay, empty or not; so does everything of the user's.
TEST_F(InstallHelper, RemoveKeepsFoldersItDidNotMake) {
    // Pre-existing folders: the wants folder, and another vendor's folder beside the service's.
    fs::create_directories(root / "etc/systemd/user/default.target.wants");
    put(root / "Library/Application Support/Other Vendor/prefs", "mine");
    expectSuccess(install());
    put(dataDir() / "settings.json", "{}");
    expectSuccess(uninstall());

    Strings left;
    // Folders are listed here too, since the check is about which folders survive.
    for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(fs::relative(e.path(), root).string());
    std::sort(left.begin(), left.end());
    // The kept data file keeps all its parent folders, and the pre-existing folders stay even when
    // empty.
    EXPECT_EQ(left, (Strings{"Library", "Library/Application Support", "Library/Application Support/Kestrelund",
                             "Library/Application Support/Kestrelund/Quorvanta",
                             "Library/Application Support/Kestrelund/Quorvanta/MIDI",
                             "Library/Application Support/Kestrelund/Quorvanta/MIDI/settings.json",
                             "Library/Application Support/Other Vendor",
                             "Library/Application Support/Other Vendor/prefs", "etc", "etc/systemd",
                             "etc/systemd/user", "etc/systemd/user/default.target.wants"}));

    // Once the user has emptied the data folder, removal takes the folders it made.
    fs::remove(dataDir() / "settings.json");
    expectSuccess(uninstall());
    EXPECT_FALSE(fs::exists(root / "Library/Application Support/Kestrelund"));
    EXPECT_TRUE(fs::exists(root / "Library/Application Support/Other Vendor/prefs"));
    EXPECT_TRUE(fs::is_directory(root / "etc/systemd/user/default.target.wants"));
}

class BadCall : public InstallHelper, public ::testing::WithParamInterface<Strings> {};

TEST_P(BadCall, IsRefusedBeforeAnythingIsTouched) {
    Strings args = GetParam();
    for (auto& a : args) {
        // The tokens RES and PWN are replaced with real paths, so the rows can be written
        // statically.
        if (a == "RES") a = resources.string();
        if (const auto at = a.find("PWN"); at != std::string::npos) a.replace(at, 3, (scratch / "pwned").string());
    }
    const ScriptOutcome run = helper(args);
    expectFailure(run);
    // Status 2 marks a usage error, and the missing staging root shows that nothing was created.
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_NE(run.output.find("usage: install_helper.sh install|uninstall RESOURCE_DIR"), std::string::npos);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

// Wrong argument counts, wrong case, unknown or empty actions, and actions carrying ;, $(...) or a
// newline.
INSTANTIATE_TEST_SUITE_P(Actions, BadCall,
                         ::testing::Values(Strings{}, Strings{"install"}, Strings{"install", "RES", "extra"},
                                           Strings{"INSTALL", "RES"}, Strings{"remove", "RES"}, Strings{"", "RES"},
                                           Strings{"install; touch PWN", "RES"}, Strings{"$(touch PWN)", "RES"},
                                           Strings{"install\ntouch PWN", "RES"}));

TEST_F(InstallHelper, MissingOrUnusableServiceInstallsNothing) {
    // Each unusable source (missing, not executable, a directory, or a missing resource folder)
    // must fail with nothing written.
    fs::remove(resources / "quorvanta-midi-svc");
    ScriptOutcome run = install();
    expectFailure(run);
    EXPECT_NE(run.output.find("quorvanta-midi-svc missing from " + resources.string()), std::string::npos)
        << run.output;

    put(resources / "quorvanta-midi-svc", "not executable");
    expectFailure(install());
    fs::remove(resources / "quorvanta-midi-svc");
    fs::create_directory(resources / "quorvanta-midi-svc");
    expectFailure(install());
    expectFailure(helper({"install", (scratch / "no such folder").string()}));
    EXPECT_FALSE(paths.installed());
    EXPECT_EQ(filesUnderRoot(), Strings{});
}

// Paths are data: spaces, quotes, $ and backticks in the folders change nothing, and only the
// one named program is taken from the resource folder.
TEST_F(InstallHelper, ResourceFolderIsOnlyCopiedFrom) {
    // Resource and staging paths full of shell syntax; the decoy install_helper.sh and postinstall
    // would create the marker file if they were run.
    const fs::path odd = scratch / "res 'q' \"d\" $(touch pwned) `touch pwned` $HOME";
    putScript(odd / "quorvanta-midi-svc", "echo odd\n");
    putScript(odd / "install_helper.sh", "touch '" + (scratch / "pwned").string() + "'\n");
    putScript(odd / "postinstall", "touch '" + (scratch / "pwned").string() + "'\n");
    const fs::path oddRoot = scratch / "root $(touch pwned) ` '";
    const ScriptOutcome run = helper({"install", odd.string()}, oddRoot.string());
    expectSuccess(run);
    EXPECT_TRUE(InstallPaths(oddRoot.string()).installed());
    EXPECT_EQ(slurp(InstallPaths(oddRoot.string()).serviceBinary()), slurp(odd / "quorvanta-midi-svc"));
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
    // Exactly one entry in the installed data folder: only the service was copied.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(InstallPaths(oddRoot.string()).serviceBinary()).parent_path()),
                            fs::directory_iterator{}),
              1);
    expectSuccess(helper({"uninstall", odd.string()}, oddRoot.string()));
    EXPECT_FALSE(InstallPaths(oddRoot.string()).installed());
}

TEST_F(InstallHelper, AFailedStepPrintsNoSuccessLine) {
    // A plain file where the unit folder belongs makes the unit step fail.
    put(root / "etc/systemd/user", "a file where the unit folder belongs");
    expectFailure(install());
    EXPECT_FALSE(fs::exists(paths.unitFile()));
    EXPECT_FALSE(fs::exists(root / "Library")) << "the folders made before the failure stay";

    // The last file step fails: its temporary file goes too.
    fs::remove(root / "etc/systemd/user");
    // A folder at the unit file's own path blocks the last step; no dot-named temporary file may
    // remain beside it.
    put(fs::path(paths.unitFile()) / "in the way", "");
    expectFailure(install());
    for (const auto& e : fs::directory_iterator(fs::path(paths.unitFile()).parent_path()))
        EXPECT_NE(e.path().filename().string().front(), '.') << "left behind: " << e.path();
}

TEST_F(InstallHelper, RelativeStagingRootIsRefused) {
    // A relative DESTDIR is refused with a message saying it must be absolute.
    const ScriptOutcome run = helper({"install", resources.string()}, "relative/root");
    expectFailure(run);
    EXPECT_NE(run.output.find("DESTDIR must be an absolute path"), std::string::npos) << run.output;
}

// Links planted at the installed paths are replaced or removed, never written through.
TEST_F(InstallHelper, PlantedLinksAreNotFollowed) {
    const fs::path victim = scratch / "victim";
    put(victim, "precious");
    fs::create_directories(dataDir());
    // A link at the service path to another file: install must replace the link, leaving its
    // target untouched.
    fs::create_symlink(victim, paths.serviceBinary());
    expectSuccess(install());
    EXPECT_FALSE(fs::is_symlink(paths.serviceBinary()));
    EXPECT_EQ(slurp(victim), "precious");

    fs::remove(paths.unitFile());
    // The same at the unit path: removal deletes the link and leaves its target.
    fs::create_symlink(victim, paths.unitFile());
    expectSuccess(uninstall());
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.unitFile())));
}

// Root without sudo or pkexec (after su, say) would install the service for root, out of the
// desktop user's sight: refused before anything changes. The real system paths are written
// only inside a private mount namespace.
class RootWithoutDesktopUser : public InstallHelper, public ::testing::WithParamInterface<Strings> {};

TEST_P(RootWithoutDesktopUser, IsRefusedAndChangesNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "runs the script as root in a private mount namespace (as CI does)";
    const SystemStandIn system(scratch, SystemStandIn::Manager::Running, 0);
    // Snapshot of the tree taken before the run, compared afterwards to show nothing changed.
    const Strings before = system.tree();
    Strings env{"PATH=/usr/bin:/bin"};
    // The rows add no uid, SUDO_UID=0 or PKEXEC_UID=0; each leaves root as the only user to
    // install for.
    env.insert(env.end(), GetParam().begin(), GetParam().end());
    const ScriptOutcome run = runProcess(system.wrap({"/bin/bash", QV_INSTALL_HELPER, "install", resources.string()}), env);
    expectFailure(run);
    EXPECT_NE(run.output.find("will not install the service for root"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("as the desktop user"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pkexec"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("sudo"), std::string::npos) << run.output;
    EXPECT_EQ(system.tree(), before);
    // No systemctl call is recorded either.
    EXPECT_EQ(system.systemctlCalls(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Callers, RootWithoutDesktopUser,
                         ::testing::Values(Strings{}, Strings{"SUDO_UID=0"}, Strings{"PKEXEC_UID=0"}));

// The installer's own runner: the launch it plans for root, with the staging root passed on.
TEST_F(InstallHelper, InstallerRunnerInstallsAndRemoves) {
    ASSERT_EQ(::geteuid(), 0u) << "runs the script directly only as root (as CI does)";
    fs::create_directories(resources);
    // The script is copied into the resource folder, where the request expects it beside the
    // service.
    fs::copy_file(QV_INSTALL_HELPER, resources / "install_helper.sh");
    const ScriptRequest install{(resources / "install_helper.sh").string(), "install", resources.string(),
                                root.string()};
    // runInstallScript plans the root launch here, so DESTDIR comes from the request's staging
    // root.
    const ScriptResult installed = runInstallScript(install);
    EXPECT_TRUE(installed.success) << installed.message;
    EXPECT_TRUE(paths.installed());

    // The same request with only the action changed removes what was installed.
    ScriptRequest remove = install;
    remove.action = "uninstall";
    const ScriptResult removed = runInstallScript(remove);
    EXPECT_TRUE(removed.success) << removed.message;
    EXPECT_FALSE(paths.installed());
}

}  // namespace
