/*
 * Checks readScriptResult. Success needs a normal exit with status 0 and a last non-blank line
 * that is exactly MIDI_HELPER_OK. The message is the raw output, except for a dismissed pkexec
 * dialog. The service state comes from the last whole MIDI_HELPER_SERVICE= line of a successful
 * run. The helper builders make outcomes that exited, were killed by a signal, or never started.
 */
#include "core/ScriptResult.h"

#include <gtest/gtest.h>

namespace {

// Outcome of a normal exit; the pkexec flag changes how status 126 with no output is read.
ScriptOutcome exited(int status, std::string output, bool pkexec = false) {
    ScriptOutcome o;
    o.started = true;
    o.exited = true;
    o.exitStatus = status;
    o.output = std::move(output);
    o.throughPkexec = pkexec;
    return o;
}

// Death by signal: exited is not set, so even a printed success line counts as failure.
ScriptOutcome killed(int signal, std::string output) {
    ScriptOutcome o;
    o.started = true;
    o.signal = signal;
    o.output = std::move(output);
    return o;
}

// Never started: only startError is set, and it becomes the message.
ScriptOutcome notStarted(std::string why) {
    ScriptOutcome o;
    o.startError = std::move(why);
    return o;
}

struct ResultCase {
    const char* what;
    ScriptOutcome outcome;
    bool success;
    std::string message;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.what; }

class ScriptResultTable : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ScriptResultTable, SuccessAndMessage) {
    const auto& c = GetParam();
    const ScriptResult result = readScriptResult(c.outcome);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
}

// Trailing CR and blank lines are skipped when finding the last line, but the message keeps the
// output unchanged. Status 126 through pkexec with no output reads as "Authorization cancelled".
// The same 126 without pkexec keeps the empty output as its message. pkexec's 127 keeps its own
// text.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ScriptResultTable,
    ::testing::Values(
        ResultCase{"status 0, success line last", exited(0, "Installed x\nMIDI_HELPER_OK\n"), true,
                   "Installed x\nMIDI_HELPER_OK\n"},
        ResultCase{"success line alone, no newline", exited(0, "MIDI_HELPER_OK"), true, "MIDI_HELPER_OK"},
        ResultCase{"trailing blank lines and CR", exited(0, "MIDI_HELPER_OK\r\n\n"), true, "MIDI_HELPER_OK\r\n\n"},
        ResultCase{"success line followed by more output", exited(0, "MIDI_HELPER_OK\nrm: failed\n"), false,
                   "MIDI_HELPER_OK\nrm: failed\n"},
        ResultCase{"success line in the middle of a line", exited(0, "said MIDI_HELPER_OK\n"), false,
                   "said MIDI_HELPER_OK\n"},
        ResultCase{"longer word", exited(0, "MIDI_HELPER_OK_NOT\n"), false, "MIDI_HELPER_OK_NOT\n"},
        ResultCase{"success line but status 1", exited(1, "MIDI_HELPER_OK\n"), false, "MIDI_HELPER_OK\n"},
        ResultCase{"status 0, nothing printed", exited(0, ""), false, ""},
        ResultCase{"status 2 with usage", exited(2, "usage: x\n"), false, "usage: x\n"},
        ResultCase{"killed after the success line", killed(9, "MIDI_HELPER_OK\n"), false, "MIDI_HELPER_OK\n"},
        ResultCase{"could not start", notStarted("cannot start /bin/bash: No such file"), false,
                   "cannot start /bin/bash: No such file"},
        ResultCase{"pkexec dialog dismissed", exited(126, "", true), false, "Authorization cancelled"},
        ResultCase{"pkexec refused with a reason", exited(127, "Not authorized\n", true), false, "Not authorized\n"},
        ResultCase{"script itself exits 126 without pkexec", exited(126, ""), false, ""}));

struct ServiceCase {
    const char* what;
    ScriptOutcome outcome;
    ServiceState service;
};
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.what; }

class ServiceReport : public ::testing::TestWithParam<ServiceCase> {};

// Only a whole line counts: a report inside another line, or with an unknown word, stays
// Unreported.
TEST_P(ServiceReport, ReadFromItsOwnLine) {
    EXPECT_EQ(readScriptResult(GetParam().outcome).service, GetParam().service);
}

// A later report overrides an earlier one, CRLF endings are accepted, and a failed run reports
// nothing even if it printed started.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServiceReport,
    ::testing::Values(
        ServiceCase{"started", exited(0, "Installed\nMIDI_HELPER_SERVICE=started\nMIDI_HELPER_OK\n"),
                    ServiceState::Started},
        ServiceCase{"next login, CRLF", exited(0, "MIDI_HELPER_SERVICE=next-login\r\nMIDI_HELPER_OK\r\n"),
                    ServiceState::NextLogin},
        ServiceCase{"staged", exited(0, "MIDI_HELPER_SERVICE=staged\nMIDI_HELPER_OK"), ServiceState::Staged},
        ServiceCase{"the last report counts",
                    exited(0, "MIDI_HELPER_SERVICE=started\nMIDI_HELPER_SERVICE=next-login\nMIDI_HELPER_OK\n"),
                    ServiceState::NextLogin},
        ServiceCase{"no report", exited(0, "Installed\nMIDI_HELPER_OK\n"), ServiceState::Unreported},
        ServiceCase{"unknown word", exited(0, "MIDI_HELPER_SERVICE=running\nMIDI_HELPER_OK\n"),
                    ServiceState::Unreported},
        ServiceCase{"inside another line", exited(0, "echo MIDI_HELPER_SERVICE=started\nMIDI_HELPER_OK\n"),
                    ServiceState::Unreported},
        ServiceCase{"failed run claims nothing", exited(1, "MIDI_HELPER_SERVICE=started\nsystemctl: failed\n"),
                    ServiceState::Unreported}));

}  // namespace
