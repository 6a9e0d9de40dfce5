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

// What an installation did with the service, as the script reports it.
enum class ServiceState {
    Unreported,  // no report line: claim nothing
    Started,     // its user's systemd manager runs it now
    NextLogin,   // no systemd manager runs for its user: it starts at the next login
    Staged,      // under a staging root; systemd left alone
};

struct ScriptResult {
    bool success = false;
    std::string message;  // shown as the failure details; empty: none to show
    ServiceState service = ServiceState::Unreported;
};

// The script's success line; it must be the last line of its output.
inline constexpr const char* kHelperOkLine = "MIDI_HELPER_OK";
// The script's report of the service: this prefix and "started", "next-login" or "staged".
inline constexpr const char* kHelperServicePrefix = "MIDI_HELPER_SERVICE=";

// Success needs exit status 0 and the success line as the last line of the output (trailing
// white space aside). The message is the whole output, or why nothing ran. The service state
// comes from the last report line of a successful run.
ScriptResult readScriptResult(const ScriptOutcome& outcome);
