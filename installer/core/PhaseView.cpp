#include "PhaseView.h"

namespace {

const char* const kInstallWelcome =
    "This installer will set up the Quorvanta MIDI service on this Mac.\n\n"
    "It will install:\n"
    "  \u2022 the quorvanta-midi-svc daemon (USB/RTP-MIDI bridge + Web-UI)\n"
    "  \u2022 a LaunchAgent so the service starts automatically at login\n\n"
    "The control panel is reachable at http://127.0.0.1:9151/ once the service is running.\n\n"
    "Click Install to proceed. You will be asked for an administrator password.";

const char* const kUninstallWelcome =
    "An existing installation of Quorvanta MIDI has been detected on this Mac.\n\n"
    "This installer will completely remove it:\n"
    "  \u2022 stop + unload the service (LaunchAgent)\n"
    "  \u2022 delete every installed file\n\n"
    "Click Uninstall to proceed. You will be asked for an administrator password.";

const char* const kInstallDone =
    "Quorvanta MIDI is now installed and running.\n\n"
    "  \u2022 Open the control panel:  http://127.0.0.1:9151/\n\n"
    "The service starts automatically at login. You can stop it at any time by running this installer again "
    "and choosing Uninstall.";

const char* const kUninstallDone =
    "Quorvanta MIDI has been completely removed.\n\n"
    "All installer-managed files have been deleted.\n\n"
    "Run this installer again at any time to reinstall.";

std::string withProduct(const char* before, const char* after = "") {
    return std::string(before) + kProductName + after;
}

}  // namespace

PhaseView welcomeView(bool installMode) {
    PhaseView view;
    view.title = withProduct(installMode ? "Install " : "Uninstall ");
    view.body = installMode ? kInstallWelcome : kUninstallWelcome;
    view.bodyFrame = kBodyFrame;
    view.primaryVisible = true;
    view.primaryTitle = installMode ? "Install" : "Uninstall";
    view.primaryAction = PrimaryAction::Start;
    view.cancelVisible = true;
    return view;
}

PhaseView workingView(bool installMode) {
    PhaseView view;
    view.title = withProduct(installMode ? "Installing " : "Uninstalling ", "\u2026");
    view.body = installMode ? "Copying files and starting the service" : "Stopping and removing the service";
    view.bodyFrame = kWorkingBodyFrame;
    view.spinner = true;
    return view;
}

PhaseView completeView(bool installMode, bool success, const std::string& message) {
    PhaseView view;
    if (success) {
        view.title = installMode ? "Installation Complete" : "Uninstallation Complete";
        view.body = installMode ? kInstallDone : kUninstallDone;
    } else {
        view.title = installMode ? "Installation Failed" : "Uninstallation Failed";
        view.body = "The installer could not complete the requested action.\n\nDetails:\n" +
                    (message.empty() ? std::string("An unknown error occurred.") : message);
    }
    view.bodyFrame = kBodyFrame;
    view.primaryVisible = true;
    view.primaryTitle = "Close";
    view.primaryAction = PrimaryAction::Close;
    return view;
}

std::string versionLine(const std::string& version) {
    return "Version " + (version.empty() ? std::string("\u2014") : version);
}
