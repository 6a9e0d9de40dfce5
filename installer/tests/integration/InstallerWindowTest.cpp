/*
 * Runs the built installer program end to end on a virtual X display in its autopilot mode, then
 * checks the phase lines it prints, the screenshot it saves for each phase, and what it leaves on
 * disk. driveInstaller builds the command line and environment, optionally wrapped in a
 * SystemStandIn's private mounts. expectDrive adds the checks on exit status, phase order and the
 * three PNGs. The first test stages into a DESTDIR inside a Scratch folder. DesktopInstall instead
 * installs to the real paths, with an empty DESTDIR and SUDO_UID naming the user nobody, so it
 * needs root. Within each test the removal runs on what the install before it left.
 */
#include "core/InstallPaths.h"
#include "core/ScriptRunner.h"
#include "support/Scratch.h"
#include "support/SystemStandIn.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Checked for execute permission by requireParts before any launch; it is argv[0], so the
// installer runs under a virtual X server.
constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";

// The installer program on a virtual display, driven through its phases by its autopilot,
// which keeps a screenshot of each phase in `shots`; with `system`, inside its stand-in.
ScriptOutcome driveInstaller(const Strings& env, const fs::path& shots, const SystemStandIn* system = nullptr) {
    // Emptied first, so screenshots left by an earlier run under the same name cannot pass the
    // checks in expectDrive.
    fs::remove_all(shots);
    fs::create_directories(shots);
    // -a lets xvfb-run choose a free display number, and the screen is larger than the 620x440
    // window; the shots folder is the autopilot's argument.
    Strings argv{kXvfbRun, "-a", "-s", "-screen 0 1280x1024x24", QV_INSTALLER_PROGRAM, "--autopilot", shots.string()};
    // With a system, the whole xvfb-run command runs inside the private mount namespace, so the
    // installer and its script see the bound folders and the logging systemctl.
    if (system) argv = system->wrap(argv);
    // NO_AT_BRIDGE=1 keeps GTK off the accessibility bus and GDK_BACKEND=x11 sends it to the Xvfb
    // display; the caller's entries follow, and environmentWith drops inherited variables of the
    // same names.
    Strings entries{"NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "LSAN_OPTIONS=" QV_GTK_LSAN};
    entries.insert(entries.end(), env.begin(), env.end());
    return runProcess(argv, environmentWith(entries), std::chrono::seconds(120));
}

// Each line must appear followed by a newline, at or after the end of the previous match, so order
// is checked as well as presence; e.g. with output "a\nb\n", {"b","a"} fails because the search
// for "a\n" starts at offset 3, after b.
void expectInOrder(const std::string& output, const Strings& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        const auto at = output.find(line + "\n", from);
        // The fatal check returns only from this helper; expectDrive still goes on to check the
        // screenshots.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n--- output:\n" << output;
        // from stops before the matched newline, and a match may also be the tail of a longer
        // line, since find does not require a line start.
        from = at + line.size();
    }
}

// Channels widened to int so sums and EXPECT_NEAR work on plain numbers.
struct Rgb {
    int r, g, b;
};

// Row y starts y rowstrides into the buffer and column x is x times the channel count along it;
// e.g. with rowstride 1860 and 3 channels, (100, 120) is byte 120*1860+300 = 223500. Only the
// first three bytes are read, so any alpha is skipped; x and y are not bounds-checked.
Rgb pixel(GdkPixbuf* image, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    return {p[0], p[1], p[2]};
}

// The whole window, the brand colour on the left, something else on the right.
void expectWindowShot(const fs::path& file) {
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    // A file that fails to load ends this helper here, before any pixel is read.
    ASSERT_NE(image, nullptr) << file << ": " << (error ? error->message : "?");
    // The shot must be the window alone at 620 by 440, not the 1280x1024 screen.
    EXPECT_EQ(gdk_pixbuf_get_width(image), 620) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(image), 440) << file;
    // (100, 120) lies in the 200-pixel-wide left panel; each channel must be within 2 of the
    // expected colour.
    const Rgb brand = pixel(image, 100, 120);
    EXPECT_NEAR(brand.r, 26, 2) << file;
    EXPECT_NEAR(brand.g, 33, 2) << file;
    EXPECT_NEAR(brand.b, 69, 2) << file;
    // (610, 10) is near the right edge of the phase area; its channels must sum above 450, an
    // average over 150.
    const Rgb right = pixel(image, 610, 10);
    EXPECT_GT(right.r + right.g + right.b, 3 * 150) << file << ": the phase area is not light";
    g_object_unref(image);
}

// One launch: the phases in order, and a screenshot of each kept in the build tree. Returns
// what the autopilot printed.
std::string expectDrive(const Strings& env, const std::string& name, const Strings& lines,
                        const SystemStandIn* system = nullptr) {
    // One folder per launch name under the build's screenshot directory, so every launch's images
    // stay for inspection.
    const fs::path shots = fs::path(QV_SCREENSHOT_DIR) / name;
    const ScriptOutcome run = driveInstaller(env, shots, system);
    EXPECT_TRUE(run.exited && run.exitStatus == 0) << run.output;
    expectInOrder(run.output, lines);
    for (const char* shot : {"1-welcome.png", "2-working.png", "3-complete.png"}) expectWindowShot(shots / shot);
    // Differing files show the window really redrew between the welcome and working phases.
    EXPECT_NE(slurp(shots / "1-welcome.png"), slurp(shots / "2-working.png"));
    return run.output;
}

// Fatal checks here return only from this helper; in DesktopInstall::SetUp a failure keeps the
// test body from running, while the plain test below runs on with the failure recorded.
void requireParts() {
    ASSERT_EQ(::access(kXvfbRun, X_OK), 0) << "xvfb-run not found: install the xvfb package (scripts/setup does)";
    ASSERT_EQ(::geteuid(), 0u) << "the installer runs its script directly only as root (as CI does)";
}

// Lines as the autopilot prints them: "phase NAME: title" for each phase, and body text prefixed
// with "| "; each test appends its own closing body line with `with`.
const Strings kInstallPhases{"phase welcome: Install Quorvanta MIDI", "| Click Install to proceed.",
                             "phase working: Installing Quorvanta MIDI\u2026", "phase complete: Installation Complete"};
const Strings kRemovalPhases{"phase welcome: Uninstall Quorvanta MIDI", "| Click Uninstall to proceed.",
                             "phase working: Uninstalling Quorvanta MIDI\u2026",
                             "phase complete: Uninstallation Complete"};

// Takes lines by value, so the shared phase lists stay unchanged.
Strings with(Strings lines, const Strings& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(InstallerWindow, InstallsAndRemovesThroughItsThreePhases) {
    requireParts();
    Scratch scratch;
    // DESTDIR points the install at a staging root inside the scratch folder, so this test needs
    // no mount namespace; InstallPaths built on the same root finds the staged files.
    const fs::path root = scratch / "stage";
    const InstallPaths paths(root.string());
    const Strings env{"DESTDIR=" + root.string()};

    expectDrive(env, "install", with(kInstallPhases, {"| Quorvanta MIDI is now staged under " + root.string() + "."}));
    EXPECT_TRUE(paths.installed());
    // The staged service binary must match the size of the one shipped in resources next to the
    // installer program.
    const fs::path shipped = fs::path(QV_INSTALLER_PROGRAM).parent_path() / "resources/quorvanta-midi-svc";
    EXPECT_EQ(fs::file_size(paths.serviceBinary()), fs::file_size(shipped));

    // A settings file in the service binary's folder, written before removal; removal must name
    // the data folder as kept and leave this content unchanged.
    const fs::path settings = fs::path(paths.serviceBinary()).parent_path() / "settings.json";
    put(settings, "{\"cores\":[]}");
    expectDrive(env, "uninstall",
                with(kRemovalPhases, {"| Your settings, presets, matrix and password were kept in:",
                                      "| " + paths.dataDir()}));
    EXPECT_FALSE(paths.installed());
    EXPECT_EQ(slurp(settings), "{\"cores\":[]}");
}

// Installed for real for the desktop user (sudo names them), in a private mount namespace
// where test folders stand in for /Library and /etc/systemd/user and a stand-in systemctl logs
// what it is asked.
class DesktopInstall : public ::testing::Test {
protected:
    // The user nobody acts as the desktop user: its uid goes into SUDO_UID, and the empty DESTDIR
    // makes the installer write real system paths, which the SystemStandIn's binds redirect.
    void SetUp() override {
        requireParts();
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "the user nobody is missing";
        user = nobody->pw_uid;
        env = {"DESTDIR=", "SUDO_UID=" + std::to_string(user)};
    }
    // One logged systemctl line as the user would make it; e.g. for uid 1000 and "daemon-reload"
    // it is "1000 /run/user/1000 --user daemon-reload".
    std::string calls(const std::string& what) const {
        return std::to_string(user) + " /run/user/" + std::to_string(user) + " --user " + what;
    }

    Scratch scratch;
    uid_t user = 0;
    Strings env;
    // Only the unit file's name, as passed to systemctl.
    const std::string unitName = fs::path(InstallPaths::kUnitFile).filename().string();
    // The data folder of an InstallPaths made without a staging root, i.e. the path the installer
    // writes inside the namespace.
    const std::string dataDir = InstallPaths().dataDir();
    // What the stand-in system holds before and after: only what was there already.
    const Strings untouched{"/etc/systemd/user/sockets.target.wants/",
                            "/etc/systemd/user/sockets.target.wants/other.socket"};
};

TEST_F(DesktopInstall, RunningManagerStartsTheServiceAndRemovalKeepsTheUserData) {
    const SystemStandIn system(scratch, SystemStandIn::Manager::Running, user);
    expectDrive(env, "install-started", with(kInstallPhases, {"| Quorvanta MIDI is now installed and running."}),
                &system);
    // With a running manager the install reloads units and restarts this one, both as the user and
    // with that user's runtime folder.
    EXPECT_EQ(system.systemctlCalls(), (Strings{calls("daemon-reload"), calls("restart " + unitName)}));
    struct stat st {};
    // The data folder must belong to the desktop user, not to root, who ran the installer.
    ASSERT_EQ(::stat(system.onHost(dataDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user) << "the service keeps its settings in the data folder";
    // The installed unit carries ConditionUser with the user's uid on a line of its own.
    EXPECT_NE(slurp(system.onHost(InstallPaths::kUnitFile)).find("\nConditionUser=" + std::to_string(user) + "\n"),
              std::string::npos);

    const std::vector<std::pair<std::string, std::string>> userData{
        {"settings.json", "{}"}, {"matrix.json", "{\"channels\":[]}"}, {"Presets/Morning.json", "{}"},
        {"ui_password.dat", "pbkdf2$200000$aa$bb\n"}};
    // put creates the Presets folder as it writes Morning.json.
    for (const auto& [name, text] : userData) put(system.onHost(dataDir + "/" + name), text);
    expectDrive(env, "uninstall-kept",
                with(kRemovalPhases,
                     {"| Your settings, presets, matrix and password were kept in:", "| " + dataDir}),
                &system);
    for (const auto& [name, text] : userData) EXPECT_EQ(slurp(system.onHost(dataDir + "/" + name)), text) << name;
    // The log keeps the install's two calls; removal adds an is-active check, a stop, and a final
    // reload, in that order.
    EXPECT_EQ(system.systemctlCalls(),
              (Strings{calls("daemon-reload"), calls("restart " + unitName), calls("is-active --quiet " + unitName),
                       calls("stop " + unitName), calls("daemon-reload")}));
    // Only the data folder, its contents and its parent folders remain beside the entries that
    // were there before. tree() is sorted, and "/L" sorts before "/e" in byte order, so untouched
    // can simply follow.
    EXPECT_EQ(system.tree(),
              with(Strings{"/Library/Application Support/", "/Library/Application Support/Kestrelund/",
                           "/Library/Application Support/Kestrelund/Quorvanta/", dataDir + "/",
                           dataDir + "/Presets/", dataDir + "/Presets/Morning.json", dataDir + "/matrix.json",
                           dataDir + "/settings.json", dataDir + "/ui_password.dat"},
                   untouched));
}

TEST_F(DesktopInstall, WithoutAManagerTheServiceStartsAtTheNextLogin) {
    const SystemStandIn system(scratch, SystemStandIn::Manager::Absent, user);
    // Taken before installing, to compare with the tree after removal.
    const Strings before = system.tree();
    expectDrive(env, "install-next-login",
                with(kInstallPhases, {"| Quorvanta MIDI is now installed; it starts at your next login."}), &system);
    // No manager socket means systemctl is never called, by install or removal.
    EXPECT_EQ(system.systemctlCalls(), Strings{});
    EXPECT_TRUE(fs::exists(system.onHost(InstallPaths::kServiceBinary)));

    // Nothing of the user's in the data folder: removal takes every folder the installation made.
    const std::string removal = expectDrive(
        env, "uninstall-empty", with(kRemovalPhases, {"| Run this installer again at any time to reinstall."}), &system);
    // An empty data folder is removed, so the removal text must not claim anything was kept.
    EXPECT_EQ(removal.find("were kept"), std::string::npos) << removal;
    EXPECT_EQ(system.tree(), before);
    // before holds only the SystemStandIn's own entries, so the round trip left exactly what was
    // there.
    EXPECT_EQ(before, untouched);
}

// Started by root itself (after su, say), the installer does not tell the desktop user that a
// service runs for them: the script refuses, the window shows why, and nothing changes.
TEST_F(DesktopInstall, RootWithoutSudoIsToldHowToRunIt) {
    // The runtime folder and socket are made for uid 0, so a manager is running for root.
    const SystemStandIn system(scratch, SystemStandIn::Manager::Running, 0);
    const Strings before = system.tree();
    // The empty SUDO_UID and PKEXEC_UID replace any inherited values, so the installer sees no
    // invoking user; the expected lines go from welcome straight to a failed completion.
    expectDrive({"DESTDIR=", "SUDO_UID=", "PKEXEC_UID="}, "install-as-root",
                {"phase welcome: Install Quorvanta MIDI", "phase complete: Installation Failed",
                 "| install_helper.sh: will not install the service for root. Run the installer as the desktop user "
                 "(it asks for administrator rights through pkexec), or start it with sudo from that user's account."},
                &system);
    EXPECT_EQ(system.tree(), before);
    EXPECT_EQ(system.systemctlCalls(), Strings{});
}

}  // namespace
