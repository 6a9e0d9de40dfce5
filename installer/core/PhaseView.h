#pragma once

#include "ScriptResult.h"

#include <string>

// What the window shows in each phase, apart from the toolkit.
enum class Phase { Welcome, Working, Complete };

// A frame in points, origin at the lower left of the parent.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

enum class PrimaryAction { Start, Close };

struct PhaseView {
    std::string title;
    std::string body;
    Frame bodyFrame;
    bool primaryVisible = false;
    std::string primaryTitle;
    PrimaryAction primaryAction = PrimaryAction::Start;
    bool cancelVisible = false;
    bool spinner = false;  // shown and animating
    bool bodyShowsEnd = false;  // the body is scrolled to its end: a failure's last lines are its cause
};

inline constexpr const char* kProductName = "Quorvanta MIDI";
inline constexpr Frame kBodyFrame{24, 80, 380, 290};
inline constexpr Frame kWorkingBodyFrame{60, 56, 340, 24};

// Shown while the script runs when the user tries to close the window.
inline constexpr const char* kCloseRefusedText = "Please wait: the installer cannot be closed while it is working.";
inline constexpr const char* kScriptMissingText = "install_helper.sh missing from app bundle.";

// What a successful run left behind, for the complete phase to say.
struct Aftermath {
    ServiceState service = ServiceState::Unreported;
    std::string stagingRoot;  // where it was staged
    std::string keptDataDir;  // the folder still holding the user's data; empty: none was left
};

// `passwordPrompt`: running the script asks for an administrator password (not as root).
PhaseView welcomeView(bool installMode, bool passwordPrompt);
PhaseView workingView(bool installMode);
PhaseView completeView(bool installMode, bool success, const std::string& message, const Aftermath& after = {});

// "Version 1.2", or "Version —" when the version is unknown.
std::string versionLine(const std::string& version);
