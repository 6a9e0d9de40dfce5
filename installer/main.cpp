/*
 * Starts the installer window. It opens GTK or exits with 1, finds the resource folder beside the
 * executable and the staging root from the environment, and, with --autopilot, wraps the script
 * runner in the autopilot's gate. It then launches the delegate and runs the GTK main loop.
 */
#include "window/AppDelegate.h"
#include "window/Autopilot.h"

#include <gtk/gtk.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The resources sit in "resources" beside the program, as in an application bundle.
std::string resourceDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is held back and the string is built from n.
    // On failure, n <= 0, the relative "resources" is used instead.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "resources";
    std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/')) + "/resources";
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "installer: cannot open a display (is DISPLAY set?)\n");
        return 1;
    }
    // --autopilot DIR: the window test's drive through every phase.
    const char* autopilotDir = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--autopilot") == 0) autopilotDir = argv[2];

    AppDelegate::Setup setup;
    setup.resourceDir = resourceDirectory();
    setup.version = QV_INSTALLER_VERSION;
    setup.paths = InstallPaths::fromEnvironment();
    std::unique_ptr<Autopilot> autopilot;
    if (autopilotDir) {
        autopilot = std::make_unique<Autopilot>(autopilotDir);
        setup.runner = autopilot->gate(setup.runner);
    }
    AppDelegate delegate(setup);
    delegate.applicationDidFinishLaunching();
    if (autopilot) autopilot->attach(delegate);
    gtk_main();
    return 0;
}
