#include "ScriptResult.h"

namespace {

// pkexec's status when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

std::string lastLine(const std::string& output) {
    const auto end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    const auto newline = output.rfind('\n', end);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    return output.substr(start, end + 1 - start);
}

}  // namespace

ScriptResult readScriptResult(const ScriptOutcome& outcome) {
    if (!outcome.started) return {false, outcome.startError};
    const bool ok = outcome.exited && outcome.exitStatus == 0 && lastLine(outcome.output) == kHelperOkLine;
    if (!ok && outcome.output.empty() && outcome.throughPkexec && outcome.exited &&
        outcome.exitStatus == kPkexecDismissed)
        return {false, "Authorization cancelled"};
    return {ok, outcome.output};
}
