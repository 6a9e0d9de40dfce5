/*
 * Judges one run of the install script from its exit status and merged output. Success needs exit
 * status 0 and kHelperOkLine as the last non-blank line; a pkexec dismissal with no output gets
 * its own message. The service state is read from the last report line, and only for a successful
 * run.
 */
#include "ScriptResult.h"

namespace {

// pkexec's status when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

std::string lastLine(const std::string& output) {
    // Trailing white space is skipped first, so "x\nMIDI_HELPER_OK\n\n" gives "MIDI_HELPER_OK";
    // output that is empty or only blank gives an empty string.
    const auto end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    const auto newline = output.rfind('\n', end);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    return output.substr(start, end + 1 - start);
}

ServiceState reportedService(const std::string& output) {
    const std::string prefix = kHelperServicePrefix;
    ServiceState state = ServiceState::Unreported;
    std::size_t start = 0;
    // Every line is checked, so the last report line wins; a report with an unknown value resets
    // the state to Unreported.
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // Removes a carriage return so that "started\r" still matches.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) {
            const std::string value = line.substr(prefix.size());
            state = value == "started"      ? ServiceState::Started
                    : value == "next-login" ? ServiceState::NextLogin
                    : value == "staged"     ? ServiceState::Staged
                                            : ServiceState::Unreported;
        }
        start = end + 1;
    }
    return state;
}

}  // namespace

ScriptResult readScriptResult(const ScriptOutcome& outcome) {
    // A script that never started has its start error as the message and no service state.
    if (!outcome.started) return {false, outcome.startError};
    const bool ok = outcome.exited && outcome.exitStatus == 0 && lastLine(outcome.output) == kHelperOkLine;
    // Recognised only when nothing was printed, so a script that itself exits 126 after printing
    // keeps its own output as the message.
    if (!ok && outcome.output.empty() && outcome.throughPkexec && outcome.exited &&
        outcome.exitStatus == kPkexecDismissed)
        return {false, "Authorization cancelled"};
    // The message is the whole output even on success; the service state is left Unreported unless
    // the run succeeded.
    return {ok, outcome.output, ok ? reportedService(outcome.output) : ServiceState::Unreported};
}
