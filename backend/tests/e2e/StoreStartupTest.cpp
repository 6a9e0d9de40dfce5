/*
 * Starts the service in a private namespace against a temporary library whose data directory holds
 * broken, leftover or hand-edited store files, then checks what start-up did with them. The
 * evidence is stderr, the files left on disk and HTTP replies on the web port 9151. Each test
 * writes its files before launching, waits for the start line, checks the results, then sends
 * SIGTERM and expects exit code 0. Unusable stores are expected to be kept under a ".corrupt-"
 * name while the service runs on. Leftover temporary files are expected to be removed, and the
 * control API to follow the stored wsapi settings or stay off.
 */
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Bound on waiting for the start line; each test asserts on it, so a slow or failed start ends the
// test with the service's stderr printed.
constexpr auto kStartTimeout = 30s;

// Any reply with a positive status counts as listening. A refused or failed connection surfaces as
// an exception and reads as false, so the same helper checks both an open and a closed port.
bool answersHttp(const PrivateNamespace& ns, unsigned short port) {
    try {
        return httpGetInNamespace(ns, port, "/").status > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Creates the data directory that hostDataDir derives from the library path, with any missing
// parents, so store files can be written before the service starts.
std::string prepareDataDir(const TempDir& library) {
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    return data;
}

// rfind at position 0 tests only the prefix: for "settings.json", "settings.json.corrupt-X"
// matches but "matrix.json.corrupt-X" and "settings.json" do not. The order follows the directory
// iterator, so callers check the count before indexing.
std::vector<std::string> keptCopies(const std::string& dir, const std::string& file) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(dir), end; it != end; ++it)
        if (it.name().rfind(file + ".corrupt-", 0) == 0) names.push_back(it.name());
    return names;
}

}  // namespace

// settings.json is cut off inside an array, and matrix.json is valid JSON but an array rather than
// an object; each fails in its own way and is reported with its own message.
TEST(StoreStartup, UnusableFilesAreKeptAsideAndTheServiceRuns) {
    TempDir library;
    const std::string data = prepareDataDir(library);
    writeFile(data + "/settings.json", "{\"cores\": [");
    writeFile(data + "/matrix.json", "[]");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();

    const std::string err = svc.stderrText();
    EXPECT_NE(err.find("Parse error ("), std::string::npos) << err;
    EXPECT_NE(err.find("matrix.json is not a JSON object"), std::string::npos) << err;
    const auto settingsKept = keptCopies(data, "settings.json");
    const auto matrixKept = keptCopies(data, "matrix.json");
    // Exactly one kept copy per file: a second rename or a missing one both fail here.
    ASSERT_EQ(settingsKept.size(), 1u);
    ASSERT_EQ(matrixKept.size(), 1u);
    // The kept copies must hold the original bytes unchanged.
    EXPECT_EQ(readFile(data + "/" + settingsKept[0]), "{\"cores\": [");
    EXPECT_EQ(readFile(data + "/" + matrixKept[0]), "[]");
    // Start-up still creates the Presets directory despite both broken stores.
    EXPECT_TRUE(Poco::File(data + "/Presets").isDirectory());
    // The token was lost with the file: the control API stays off rather than open to anyone.
    EXPECT_FALSE(answersHttp(ns, 9255));
    // The warning must name the kept copy, and the search is confined to this one stderr line,
    // from its start up to the next newline.
    const std::string off = "Control API switched off until it is set again: its settings were in ";
    const auto line = err.find(off);
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.substr(line, err.find('\n', line) - line).find("/" + settingsKept[0]), std::string::npos) << err;
    // The web port's wsapi endpoint also reports where the lost settings were kept.
    EXPECT_NE(httpGetInNamespace(ns, 9151, "/api/wsapi").body.find(settingsKept[0]), std::string::npos);

    // A clean SIGTERM exit with code 0 is part of every test's expectation.
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}

// A service killed while it saved leaves its temporary file; the next start removes
// every one of them and nothing else.
TEST(StoreStartup, LeftoverTemporaryFilesAreRemoved) {
    TempDir library;
    const std::string data = prepareDataDir(library);
    // Presets must exist before the leftovers inside it can be written.
    Poco::File(data + "/Presets").createDirectories();
    // A directory whose name ends in .tmp, which must survive because only files count as
    // temporary.
    Poco::File(data + "/backup.tmp").createDirectories();
    const std::string preset = R"({"connections":[],"favoriteChannels":[]})";
    writeFile(data + "/settings.json", R"({"cores":[]})");
    writeFile(data + "/Presets/Show.json", preset);
    // ".tmp" inside the name but not at its end, so this file must be kept.
    writeFile(data + "/notes.tmp.txt", "mine");
    // Top-level and Presets leftovers, one of them with ".corrupt-" in its name, all holding
    // truncated JSON that would fail to parse if read.
    const std::vector<std::string> leftovers = {
        "settings.json.tmp",          "matrix.json.install.7.tmp",    "quorvanta-midi.cfg.tmp",
        "settings.json.corrupt-20260101T000000Z.tmp", "Presets/Show.json.4242.0.tmp", "Presets/Other.json.4243.12.tmp",
    };
    for (const auto& name : leftovers) writeFile(data + "/" + name, "{\"half");

    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    for (const auto& name : leftovers) EXPECT_FALSE(Poco::File(data + "/" + name).exists()) << name;
    EXPECT_NE(readFile(data + "/settings.json").find("\"cores\""), std::string::npos);
    EXPECT_EQ(readFile(data + "/Presets/Show.json"), preset);
    EXPECT_EQ(readFile(data + "/notes.tmp.txt"), "mine");
    EXPECT_TRUE(Poco::File(data + "/backup.tmp").isDirectory()) << "only files are temporary";
    const std::string err = svc.stderrText();
    // Top-level leftovers and preset leftovers are reported with different wording.
    EXPECT_NE(err.find("Removed the unfinished write settings.json.tmp"), std::string::npos) << err;
    EXPECT_NE(err.find("Removed the unfinished save Show.json.4242.0.tmp"), std::string::npos) << err;
    // Other.json exists only as a leftover, so the preset list must not offer it.
    EXPECT_EQ(httpGetInNamespace(ns, 9151, "/api/mapper-presets").body.find("Other"), std::string::npos);

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}

// One case: name labels the test instance, wsapi is inserted raw as the "wsapi" value, port is
// probed and listening is the expected answer.
struct ControlApiCase {
    const char* name;
    const char* wsapi;
    unsigned short port;
    bool listening;
    // An empty string means no warning is checked for this case.
    const char* refused = "";  // the warning when the settings are not used
};

class StoreStartupControlApi : public ::testing::TestWithParam<ControlApiCase> {};

TEST_P(StoreStartupControlApi, FollowsTheStoredSettings) {
    TempDir library;
    const std::string data = prepareDataDir(library);
    writeFile(data + "/settings.json", std::string("{\"wsapi\": ") + GetParam().wsapi + "}");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    EXPECT_EQ(answersHttp(ns, GetParam().port), GetParam().listening);
    // Port 9255 stays closed in every case, whatever port is stored.
    EXPECT_FALSE(answersHttp(ns, 9255));
    if (*GetParam().refused) {
        EXPECT_NE(svc.stderrText().find(GetParam().refused), std::string::npos) << svc.stderrText();
        // A refused port leaves the control API reported as not running.
        EXPECT_NE(httpGetInNamespace(ns, 9151, "/api/wsapi").body.find("\"running\":false"), std::string::npos);
    }
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}

// The lambda names each instance by its name field. The webPort case expects 9151 to answer
// because the web interface itself listens there, not the control API.
INSTANTIATE_TEST_SUITE_P(Settings, StoreStartupControlApi,
                         ::testing::Values(ControlApiCase{"enabled", R"({"enabled":true,"port":9301})", 9301, true},
                                           ControlApiCase{"disabled", R"({"enabled":false,"port":9302})", 9302,
                                                          false},
                                           // A hand-edited port the API would refuse never takes the web port.
                                           ControlApiCase{"webPort", R"({"enabled":true,"port":9151})", 9151, true,
                                                          "Control API port 9151 in settings.json not used (port is "
                                                          "already used by the web interface) -- control API off"},
                                           ControlApiCase{"privilegedPort", R"({"enabled":true,"port":80})", 80,
                                                          false,
                                                          "Control API port 80 in settings.json not used (port must "
                                                          "be 1024-65535) -- control API off"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory where settings.json should be cannot be read as a file.
TEST(StoreStartup, ASettingsFileThatCannotBeKeptLeavesTheStoreAbsent) {
    TempDir library;
    const std::string data = prepareDataDir(library);
    // Unreadable as a file, and the read-only mount stops it being moved aside.
    Poco::File(data + "/settings.json").createDirectories();
    PrivateNamespace ns(library.path(), PrivateNamespace::Options{true});
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    // Start-up still reaches its start line after the settings store fails.
    EXPECT_NE(svc.stderrText().find("SettingsStore init failed: "), std::string::npos) << svc.stderrText();
    EXPECT_FALSE(answersHttp(ns, 9255)) << "no control API without a settings store";
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}
