#include "core/PhaseView.h"

#include <gtest/gtest.h>

namespace {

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
    if (c.primaryVisible) {
        EXPECT_EQ(c.view.primaryTitle, c.primaryTitle);
        EXPECT_EQ(c.view.primaryAction, c.action);
    }
    EXPECT_EQ(c.view.cancelVisible, c.cancelVisible);
    EXPECT_EQ(c.view.spinner, c.spinner);
}

const Frame full{24, 80, 380, 290};
const Frame line{60, 56, 340, 24};
using A = PrimaryAction;

INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTable,
    ::testing::Values(
        PhaseCase{"welcome install", welcomeView(true), "Install Quorvanta MIDI", full, true, "Install", A::Start,
                  true, false},
        PhaseCase{"welcome uninstall", welcomeView(false), "Uninstall Quorvanta MIDI", full, true, "Uninstall",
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
    EXPECT_NE(welcomeView(true).body.find("Click Install to proceed."), std::string::npos);
    EXPECT_NE(welcomeView(false).body.find("\u2022 delete every installed file"), std::string::npos);
    EXPECT_EQ(workingView(true).body, "Copying files and starting the service");
    EXPECT_EQ(workingView(false).body, "Stopping and removing the service");
}

// The script's output is shown only when something went wrong.
TEST(PhaseTexts, FailureShowsDetailsSuccessDoesNot) {
    EXPECT_EQ(completeView(true, false, "cp: no space\n").body,
              "The installer could not complete the requested action.\n\nDetails:\ncp: no space\n");
    EXPECT_EQ(completeView(false, false, "").body,
              "The installer could not complete the requested action.\n\nDetails:\nAn unknown error occurred.");
    EXPECT_EQ(completeView(true, true, "secret output").body.find("secret output"), std::string::npos);
    EXPECT_EQ(completeView(false, true, "").body.rfind("Quorvanta MIDI has been completely removed.", 0), 0u);
}

TEST(PhaseTexts, VersionLine) {
    EXPECT_EQ(versionLine("35.0924"), "Version 35.0924");
    EXPECT_EQ(versionLine(""), "Version \u2014");
}

}  // namespace
