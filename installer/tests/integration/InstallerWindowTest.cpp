#include "core/InstallPaths.h"
#include "core/ScriptRunner.h"
#include "support/Scratch.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";

// The installer program on a virtual display, driven through its phases by its autopilot,
// which keeps a screenshot of each phase in `shots`.
ScriptOutcome driveInstaller(const fs::path& stagingRoot, const fs::path& shots) {
    fs::remove_all(shots);
    fs::create_directories(shots);
    return runProcess({kXvfbRun, "-a", "-s", "-screen 0 1280x1024x24", QV_INSTALLER_PROGRAM, "--autopilot",
                       shots.string()},
                      environmentWith({"DESTDIR=" + stagingRoot.string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                       "LSAN_OPTIONS=" QV_GTK_LSAN}),
                      std::chrono::seconds(120));
}

void expectInOrder(const std::string& output, const Strings& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        const auto at = output.find(line + "\n", from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n--- output:\n" << output;
        from = at + line.size();
    }
}

struct Rgb {
    int r, g, b;
};

Rgb pixel(GdkPixbuf* image, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    return {p[0], p[1], p[2]};
}

// The whole window, the brand colour on the left, something else on the right.
void expectWindowShot(const fs::path& file) {
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(image, nullptr) << file << ": " << (error ? error->message : "?");
    EXPECT_EQ(gdk_pixbuf_get_width(image), 620) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(image), 440) << file;
    const Rgb brand = pixel(image, 100, 120);
    EXPECT_NEAR(brand.r, 26, 2) << file;
    EXPECT_NEAR(brand.g, 33, 2) << file;
    EXPECT_NEAR(brand.b, 69, 2) << file;
    const Rgb right = pixel(image, 610, 10);
    EXPECT_GT(right.r + right.g + right.b, 3 * 150) << file << ": the phase area is not light";
    g_object_unref(image);
}

// One launch: the phases in order, and a screenshot of each kept in the build tree.
void expectDrive(const fs::path& stagingRoot, const std::string& name, const Strings& phases) {
    const fs::path shots = fs::path(QV_SCREENSHOT_DIR) / name;
    const ScriptOutcome run = driveInstaller(stagingRoot, shots);
    EXPECT_TRUE(run.exited && run.exitStatus == 0) << run.output;
    expectInOrder(run.output, phases);
    for (const char* shot : {"1-welcome.png", "2-working.png", "3-complete.png"}) expectWindowShot(shots / shot);
    EXPECT_NE(slurp(shots / "1-welcome.png"), slurp(shots / "2-working.png"));
}

TEST(InstallerWindow, InstallsAndRemovesThroughItsThreePhases) {
    ASSERT_EQ(::access(kXvfbRun, X_OK), 0) << "xvfb-run not found: install the xvfb package (scripts/setup does)";
    ASSERT_EQ(::geteuid(), 0u) << "the installer runs its script directly only as root (as CI does)";
    Scratch scratch;
    const fs::path root = scratch / "stage";
    const InstallPaths paths(root.string());

    expectDrive(root, "install",
                {"phase welcome: Install Quorvanta MIDI", "phase working: Installing Quorvanta MIDI\u2026",
                 "phase complete: Installation Complete"});
    EXPECT_TRUE(paths.installed());
    const fs::path shipped = fs::path(QV_INSTALLER_PROGRAM).parent_path() / "resources/quorvanta-midi-svc";
    EXPECT_EQ(fs::file_size(paths.serviceBinary()), fs::file_size(shipped));

    const fs::path settings = fs::path(paths.serviceBinary()).parent_path() / "settings.json";
    put(settings, "{\"cores\":[]}");
    expectDrive(root, "uninstall",
                {"phase welcome: Uninstall Quorvanta MIDI", "phase working: Uninstalling Quorvanta MIDI\u2026",
                 "phase complete: Uninstallation Complete"});
    EXPECT_FALSE(paths.installed());
    EXPECT_EQ(slurp(settings), "{\"cores\":[]}");
}

}  // namespace
