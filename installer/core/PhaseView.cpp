/*
 * Builds what the installer window shows in each phase, from the install or uninstall mode, the
 * run's result and what it left behind. welcomeView offers Start and Cancel, workingView shows
 * only a spinner and a short line, and completeView offers Close, with text chosen from the
 * reported service state or the failure message. The texts are fixed strings here, joined with the
 * product name.
 */
#include "PhaseView.h"

namespace {

const char* const kInstallWelcome =
    "This installer will set up the Quorvanta MIDI service on this computer.\n\n"
    "It will install:\n"
    "  \u2022 the quorvanta-midi-svc daemon (USB/RTP-MIDI bridge + Web-UI)\n"
    "  \u2022 a user service so the service starts automatically at login\n\n"
    "The control panel is reachable at http://127.0.0.1:9151/ once the service is running.\n\n"
    "Click Install to proceed.";

const char* const kUninstallWelcome =
    "An existing installation of Quorvanta MIDI has been detected on this computer.\n\n"
    "This installer will completely remove it:\n"
    "  \u2022 stop + unload the service (user service)\n"
    "  \u2022 delete every installed file\n\n"
    "Click Uninstall to proceed.";

const char* const kPasswordPrompt = " You will be asked for an administrator password.";

const char* const kInstallDoneRest =
    "\n\n"
    "  \u2022 Open the control panel:  http://127.0.0.1:9151/\n\n"
    "The service starts automatically at login. You can stop it at any time by running this installer again "
    "and choosing Uninstall.";

const char* const kUninstallDone =
    "Quorvanta MIDI has been completely removed.\n\n"
    "All installer-managed files have been deleted.\n\n";
const char* const kUninstallDoneEnd = "Run this installer again at any time to reinstall.";

// Says only what the script reported: "running" needs a started service.
std::string installDone(const Aftermath& after) {
    switch (after.service) {
    case ServiceState::Started: return std::string("Quorvanta MIDI is now installed and running.") + kInstallDoneRest;
    case ServiceState::Staged:
        // A staged run names the staging root and claims nothing about a running service.
        return "Quorvanta MIDI is now staged under " + after.stagingRoot +
               ".\n\nThe service was not started; systemd was left alone.";
    case ServiceState::NextLogin:
    case ServiceState::Unreported: break;
    }
    return std::string("Quorvanta MIDI is now installed; it starts at your next login.") + kInstallDoneRest;
}

std::string uninstallDone(const Aftermath& after) {
    std::string text = kUninstallDone;
    // An empty keptDataDir means no data folder was left, so the paragraph is left out.
    if (!after.keptDataDir.empty())
        text += "Your settings, presets, matrix and password were kept in:\n" + after.keptDataDir + "\n\n";
    return text + kUninstallDoneEnd;
}

// For example, withProduct("Installing ", "…") gives "Installing Quorvanta MIDI…".
std::string withProduct(const char* before, const char* after = "") {
    return std::string(before) + kProductName + after;
}

}  // namespace

PhaseView welcomeView(bool installMode, bool passwordPrompt) {
    PhaseView view;
    view.title = withProduct(installMode ? "Install " : "Uninstall ");
    view.body = installMode ? kInstallWelcome : kUninstallWelcome;
    // The password hint is appended to the end of the welcome body's last paragraph.
    if (passwordPrompt) view.body += kPasswordPrompt;
    view.bodyFrame = kBodyFrame;
    view.primaryVisible = true;
    view.primaryTitle = installMode ? "Install" : "Uninstall";
    view.primaryAction = PrimaryAction::Start;
    view.cancelVisible = true;
    return view;
}

// Neither button is set visible, so the window offers no action while the script runs.
PhaseView workingView(bool installMode) {
    PhaseView view;
    view.title = withProduct(installMode ? "Installing " : "Uninstalling ", "\u2026");
    view.body = installMode ? "Copying files and starting the service" : "Stopping and removing the service";
    view.bodyFrame = kWorkingBodyFrame;
    view.spinner = true;
    return view;
}

PhaseView completeView(bool installMode, bool success, const std::string& message, const Aftermath& after) {
    PhaseView view;
    if (success) {
        view.title = installMode ? "Installation Complete" : "Uninstallation Complete";
        view.body = installMode ? installDone(after) : uninstallDone(after);
    } else {
        view.title = installMode ? "Installation Failed" : "Uninstallation Failed";
        // The failure body shows the whole message, or a fixed text when the message is empty.
        view.body = "The installer could not complete the requested action.\n\nDetails:\n" +
                    (message.empty() ? std::string("An unknown error occurred.") : message);
        // Scrolls the body to its end, where the cause of a failure is.
        view.bodyShowsEnd = true;
    }
    view.bodyFrame = kBodyFrame;
    view.primaryVisible = true;
    view.primaryTitle = "Close";
    view.primaryAction = PrimaryAction::Close;
    return view;
}

std::string versionLine(const std::string& version) {
    // An empty version gives "Version —".
    return "Version " + (version.empty() ? std::string("\u2014") : version);
}
