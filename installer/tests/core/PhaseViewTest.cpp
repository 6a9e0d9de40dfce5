/*
 * Pins down the view models for each installer phase: title, body frame, which buttons show with
 * their labels and actions, the spinner, and the body texts. welcomeView takes
 * install-or-uninstall and whether a password prompt will come. workingView takes only the
 * direction. completeView also takes success, the script's output and optionally a service report.
 * Most checks are table-driven with one row per phase or service state, so a changed text or a new
 * state is one row to edit.
 */
#include "core/PhaseView.h"

#include <gtest/gtest.h>

namespace {

// Expected view for one phase; primaryTitle and action are checked only when the primary button is
// visible.
struct PhaseCase {
    const char* what;
    PhaseView view;
    std::string title;
    Frame bodyFrame;
    bool primaryVisible;
    std::string primaryTitle;
    PrimaryAction action;
    bool cancelVisible, spinner;
};
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.what; }

class PhaseTable : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseTable, TitleFrameAndControls) {
    const auto& c = GetParam();
    EXPECT_EQ(c.view.title, c.title);
    EXPECT_EQ(c.view.bodyFrame, c.bodyFrame);
    EXPECT_EQ(c.view.primaryVisible, c.primaryVisible);
    // A hidden button's title and action are left unchecked, so the working rows carry an empty
    // title and Start as filler.
    if (c.primaryVisible) {
        EXPECT_EQ(c.view.primaryTitle, c.primaryTitle);
        EXPECT_EQ(c.view.primaryAction, c.action);
    }
    EXPECT_EQ(c.view.cancelVisible, c.cancelVisible);
    EXPECT_EQ(c.view.spinner, c.spinner);
}

// The two body frames: the full text area used by welcome and complete pages, and the single-line
// area used while working.
const Frame full{24, 80, 380, 290};
const Frame line{60, 56, 340, 24};
using A = PrimaryAction;

// Welcome pages offer the action and Cancel. Working pages show no button and only the spinner,
// with a title ending in an ellipsis. Every complete page, success or failure, shows just Close.
INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTable,
    ::testing::Values(
        PhaseCase{"welcome install", welcomeView(true, true), "Install Quorvanta MIDI", full, true, "Install", A::Start,
                  true, false},
        PhaseCase{"welcome uninstall", welcomeView(false, true), "Uninstall Quorvanta MIDI", full, true, "Uninstall",
                  A::Start, true, false},
        PhaseCase{"working install", workingView(true), "Installing Quorvanta MIDI\u2026", line, false, "", A::Start,
                  false, true},
        PhaseCase{"working uninstall", workingView(false), "Uninstalling Quorvanta MIDI\u2026", line, false, "",
                  A::Start, false, true},
        PhaseCase{"installed", completeView(true, true, "out"), "Installation Complete", full, true, "Close",
                  A::Close, false, false},
        PhaseCase{"removed", completeView(false, true, "out"), "Uninstallation Complete", full, true, "Close",
                  A::Close, false, false},
        PhaseCase{"install failed", completeView(true, false, "x"), "Installation Failed", full, true, "Close",
                  A::Close, false, false},
        PhaseCase{"removal failed", completeView(false, false, "x"), "Uninstallation Failed", full, true, "Close",
                  A::Close, false, false}));

TEST(PhaseTexts, WelcomeSaysWhatHappens) {
    EXPECT_NE(welcomeView(true, true).body.find("Click Install to proceed."), std::string::npos);
    EXPECT_NE(welcomeView(false, true).body.find("\u2022 delete every installed file"), std::string::npos);
    EXPECT_EQ(workingView(true).body, "Copying files and starting the service");
    EXPECT_EQ(workingView(false).body, "Stopping and removing the service");
}

// The script's output is shown only when something went wrong.
TEST(PhaseTexts, FailureShowsDetailsSuccessDoesNot) {
    // On failure the body is a fixed sentence, a blank line, "Details:" and the raw output; empty
    // output becomes "An unknown error occurred."
    EXPECT_EQ(completeView(true, false, "cp: no space\n").body,
              "The installer could not complete the requested action.\n\nDetails:\ncp: no space\n");
    EXPECT_EQ(completeView(false, false, "").body,
              "The installer could not complete the requested action.\n\nDetails:\nAn unknown error occurred.");
    // Output given to a successful run is left out of the body.
    EXPECT_EQ(completeView(true, true, "secret output").body.find("secret output"), std::string::npos);
    // A failure's last lines usually name its cause: they are the part kept in view.
    EXPECT_TRUE(completeView(true, false, "x").bodyShowsEnd);
    EXPECT_TRUE(completeView(false, false, "").bodyShowsEnd);
    EXPECT_FALSE(completeView(true, true, "x").bodyShowsEnd);
    EXPECT_FALSE(welcomeView(true, true).bodyShowsEnd);
    // rfind(text, 0) == 0 is a starts-with test: the removal body opens with the removed sentence.
    EXPECT_EQ(completeView(false, true, "").body.rfind("Quorvanta MIDI has been completely removed.", 0), 0u);
}

// The success page claims a running service only when the script reported one started.
struct DoneCase {
    // One service report, the first paragraph (up to the first blank line) it must produce, and
    // whether the control-panel line appears.
    const char* what;
    ServiceState service;
    std::string firstParagraph;
    bool controlPanel;
};
void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.what; }

class InstallDone : public ::testing::TestWithParam<DoneCase> {};

TEST_P(InstallDone, SaysWhatBecameOfTheService) {
    const auto& c = GetParam();
    // The report is passed as service state, staging root and kept data folder, in the order these
    // tests use.
    const std::string body = completeView(true, true, "out", {c.service, "/tmp/stage root", {}}).body;
    EXPECT_EQ(body.substr(0, body.find("\n\n")), c.firstParagraph);
    EXPECT_EQ(body.find("  \u2022 Open the control panel:  http://127.0.0.1:9151/\n\n") != std::string::npos,
              c.controlPanel)
        << body;
    // Only Started may claim the service is installed and running.
    EXPECT_EQ(body.find("installed and running") != std::string::npos, c.service == ServiceState::Started) << body;
}

// Unreported reads the same as NextLogin, so without a report the page claims nothing about a
// running service. Only the staged text names the staging root and drops the control-panel line.
INSTANTIATE_TEST_SUITE_P(
    Services, InstallDone,
    ::testing::Values(
        DoneCase{"started", ServiceState::Started, "Quorvanta MIDI is now installed and running.", true},
        DoneCase{"no user manager", ServiceState::NextLogin,
                 "Quorvanta MIDI is now installed; it starts at your next login.", true},
        DoneCase{"not reported", ServiceState::Unreported,
                 "Quorvanta MIDI is now installed; it starts at your next login.", true},
        DoneCase{"staged", ServiceState::Staged, "Quorvanta MIDI is now staged under /tmp/stage root.", false}));

TEST(PhaseTexts, RemovalSaysWhereTheUserDataWasKept) {
    const std::string dir = "/Library/Application Support/Kestrelund/Quorvanta/MIDI";
    // With a kept folder, the body names it between the deleted paragraph and the reinstall
    // paragraph; with none, that paragraph is dropped.
    EXPECT_EQ(completeView(false, true, "", {ServiceState::Unreported, "", dir}).body,
              "Quorvanta MIDI has been completely removed.\n\nAll installer-managed files have been deleted.\n\n"
              "Your settings, presets, matrix and password were kept in:\n" +
                  dir + "\n\nRun this installer again at any time to reinstall.");
    // Nothing of the user's was left: nothing to claim kept.
    EXPECT_EQ(completeView(false, true, "").body,
              "Quorvanta MIDI has been completely removed.\n\nAll installer-managed files have been deleted.\n\n"
              "Run this installer again at any time to reinstall.");
}

// The texts name this platform, and promise a password prompt only when one comes.
TEST(PhaseTexts, NameThisPlatform) {
    // Gathers all four welcome bodies, then complete bodies, to check below that none uses the
    // other platform's terms.
    std::vector<std::string> bodies;
    for (const bool install : {true, false})
        for (const bool prompt : {true, false}) {
            const std::string body = welcomeView(install, prompt).body;
            EXPECT_NE(body.find("on this computer."), std::string::npos) << body;
            // The password sentence appears exactly when prompt is true, for both install and
            // uninstall.
            EXPECT_EQ(body.find("You will be asked for an administrator password.") != std::string::npos, prompt)
                << body;
            bodies.push_back(body);
        }
    EXPECT_NE(welcomeView(true, false).body.find("  \u2022 a user service so the service starts automatically at "
                                                 "login\n"),
              std::string::npos);
    EXPECT_NE(welcomeView(false, false).body.find("  \u2022 stop + unload the service (user service)\n"),
              std::string::npos);
    EXPECT_TRUE(welcomeView(true, false).body.ends_with("\n\nClick Install to proceed."));
    EXPECT_TRUE(welcomeView(false, true).body.ends_with(
        "\n\nClick Uninstall to proceed. You will be asked for an administrator password."));
    // The success pages for Started, NextLogin and Staged, plus a removal page with a kept folder,
    // join the bodies checked.
    for (const ServiceState service : {ServiceState::Started, ServiceState::NextLogin, ServiceState::Staged})
        bodies.push_back(completeView(true, true, "", {service, "/stage", {}}).body);
    bodies.push_back(completeView(false, true, "", {ServiceState::Unreported, "", "/data"}).body);
    // No gathered text may contain either searched word.
    for (const auto& body : bodies) {
        EXPECT_EQ(body.find("Mac"), std::string::npos) << body;
        EXPECT_EQ(body.find("LaunchAgent"), std::string::npos) << body;
    }
}

TEST(PhaseTexts, VersionLine) {
    // versionLine prefixes "Version "; an empty version shows an em dash instead.
    EXPECT_EQ(versionLine("35.0924"), "Version 35.0924");
    EXPECT_EQ(versionLine(""), "Version \u2014");
}

}  // namespace
