#pragma once

#include <string>

// What one run of the installation script came to, before it is judged.
struct ScriptOutcome {
    bool started = false;
    std::string startError;  // why it could not be started
    bool exited = false;     // false: killed by signal `signal`
    int exitStatus = -1;
    int signal = 0;
    bool throughPkexec = false;
    std::string output;  // standard output and standard error, merged
};

struct ScriptResult {
    bool success = false;
    std::string message;  // shown as the failure details; empty: none to show
};

// The script's success line; it must be the last line of its output.
inline constexpr const char* kHelperOkLine = "MIDI_HELPER_OK";

// Success needs exit status 0 and the success line as the last line of the output (trailing
// white space aside). The message is the whole output, or why nothing ran.
ScriptResult readScriptResult(const ScriptOutcome& outcome);
