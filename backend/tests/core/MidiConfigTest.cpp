/*
 * Tests loadMidiConfig, which reads a file of rtp_N server sections, an optional [midi] backend
 * and an optional [feedback] mail section into a MidiConfig. A table of cases checks which servers
 * survive, their virtual base numbers and names, the backend, the warnings logged, and that an
 * existing file is left untouched. Further tests cover the default file written when none exists,
 * a start killed partway through that write, and paths that cannot be written or read. They also
 * cover feedback settings and the masking of the feedback password in file text. Each test works
 * inside its own TempDir and listens to the MidiConfig logger through LogCapture.
 */
#include "core/MidiConfig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

// One expected server; virtBase runs 256, 281, 306 for sections 1, 2, 3, so each section owns 25
// numbers.
struct ServerExpect {
    int port;
    int virtBase;
    std::string name;  // empty: the default name of that section
};

// One table row: the file text, the servers expected in order, the backend and a warning to look
// for.
struct ConfigCase {
    std::string label;
    std::string text;
    std::vector<ServerExpect> servers;
    std::string backend;
    std::string warning;  // a warning that must be logged; empty: none expected
};

std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.label; }

class MidiConfigRead : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(MidiConfigRead, GivesServersBackendAndWarnings) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    writeFile(path, c.text);
    LogCapture log("MidiConfig");

    const MidiConfig cfg = loadMidiConfig(path);

    ASSERT_EQ(cfg.servers.size(), c.servers.size()) << log.dump();
    for (size_t i = 0; i < c.servers.size(); ++i) {
        EXPECT_EQ(cfg.servers[i].port, c.servers[i].port) << i;
        EXPECT_EQ(cfg.servers[i].virtBase, c.servers[i].virtBase) << i;
        // Recovers the section number from virtBase: 306 gives (306 - 256) / 25 + 1 = 3, so a
        // default name is checked against the right section.
        const int section = (c.servers[i].virtBase - 256) / 25 + 1;
        EXPECT_EQ(cfg.servers[i].name, c.servers[i].name.empty() ? defaultRtpName(section) : c.servers[i].name) << i;
    }
    EXPECT_EQ(cfg.backend, c.backend);
    if (!c.warning.empty()) {
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, c.warning)) << log.dump();
    }
    EXPECT_EQ(readFile(path), c.text) << "an existing file must never be rewritten";
}

// Logged when no section yields a server and the single default server (port 5006, base 256) is
// used instead.
const std::string kNoServers = "No RTP-MIDI servers enabled -- using defaults";

// Rules the rows pin down: ports 1024 to 65533 are kept and others are skipped with a warning. A
// port that is no number, a port too large for an int, or an enabled that is no boolean makes the
// section malformed. A section without port is ignored, and only sections 1 to 24 are read.
// Section and key names match in any case, a repeated port is listed twice, and backend text
// passes through unchanged, with winmm when none is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiConfigRead,
    ::testing::Values(
        ConfigCase{"EmptyFileFallsBack", "", {{5006, 256, ""}}, "winmm", kNoServers},
        ConfigCase{"OneServerNamed", "[rtp_1]\nport = 6000\nname = Studio A\n", {{6000, 256, "Studio A"}}, "winmm", ""},
        ConfigCase{"SectionWithoutPortIsIgnored", "[rtp_3]\nenabled = true\n", {{5006, 256, ""}}, "winmm", kNoServers},
        ConfigCase{"VirtBaseFollowsSectionNumber",
                   "[rtp_1]\nport = 5006\nenabled = false\n[rtp_2]\nport = 5008\nenabled = false\n"
                   "[rtp_3]\nport = 5010\n",
                   {{5010, 306, ""}}, "winmm", ""},
        ConfigCase{"AllDisabledFallsBackIgnoringSectionValues",
                   "[rtp_1]\nport = 7000\nname = mine\nenabled = false\n", {{5006, 256, ""}}, "winmm", kNoServers},
        ConfigCase{"PortBelowRangeSkipped", "[rtp_2]\nport = 1023\n[rtp_4]\nport = 1024\n", {{1024, 331, ""}},
                   "winmm", "rtp_2: port 1023 out of range, skipping"},
        ConfigCase{"PortAboveRangeSkipped", "[rtp_2]\nport = 65534\n[rtp_5]\nport = 65533\n", {{65533, 356, ""}},
                   "winmm", "rtp_2: port 65534 out of range, skipping"},
        ConfigCase{"NegativePortSkipped", "[rtp_1]\nport = -5\n", {{5006, 256, ""}}, "winmm",
                   "rtp_1: port -5 out of range, skipping"},
        ConfigCase{"EnabledNotBooleanIsMalformed", "[rtp_2]\nport = 5008\nenabled = maybe\n[rtp_3]\nport = 5010\n",
                   {{5010, 306, ""}}, "winmm", "rtp_2: malformed entry ("},
        ConfigCase{"PortNotNumberIsMalformed", "[rtp_1]\nport = fifty\n[rtp_2]\nport = 5008\n", {{5008, 281, ""}},
                   "winmm", "rtp_1: malformed entry ("},
        ConfigCase{"HugePortIsMalformedNotWrapped", "[rtp_1]\nport = 99999999999\n", {{5006, 256, ""}}, "winmm",
                   "rtp_1: malformed entry ("},
        ConfigCase{"SameKeysAnyCase", "[RTP_1]\nPort = 6100\nENABLED = yes\n", {{6100, 256, ""}}, "winmm", ""},
        ConfigCase{"SameTwicePortBothListed", "[rtp_1]\nport = 5006\n[rtp_2]\nport = 5006\n",
                   {{5006, 256, ""}, {5006, 281, ""}}, "winmm", ""},
        ConfigCase{"Section25NeverRead", "[rtp_25]\nport = 6000\n", {{5006, 256, ""}}, "winmm", kNoServers},
        ConfigCase{"BackendWinuwp", "[midi]\nbackend = winuwp\n[rtp_1]\nport = 5006\n", {{5006, 256, ""}}, "winuwp",
                   ""},
        ConfigCase{"BackendOtherTextPassesUnchanged", "[midi]\nbackend = CoreMIDI Fancy\n[rtp_1]\nport = 5006\n",
                   {{5006, 256, ""}}, "CoreMIDI Fancy", ""}),
    [](const auto& info) { return info.param.label; });

}  // namespace

// An empty name in the file stays empty (the server makes one later), unlike a missing key.
TEST(MidiConfig, EmptyNameStaysEmptyMissingNameGetsDefault) {
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    writeFile(path, "[rtp_1]\nport = 5006\nname =\n[rtp_2]\nport = 5008\n");
    const MidiConfig cfg = loadMidiConfig(path);
    ASSERT_EQ(cfg.servers.size(), 2u);
    EXPECT_EQ(cfg.servers[0].name, "");
    EXPECT_EQ(cfg.servers[1].name, defaultRtpName(2));
}

TEST(MidiConfig, DefaultNameFormat) {
    // The identity is either the word Bridge or twelve uppercase hex digits; the default name
    // appends the section number padded to two digits.
    const std::string id = machineIdentityText();
    EXPECT_TRUE(id == "Bridge" || (id.size() == 12 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos))
        << id;
    EXPECT_EQ(defaultRtpName(1), "Quorvanta MIDI " + id + "01");
    EXPECT_EQ(defaultRtpName(24), "Quorvanta MIDI " + id + "24");
}

TEST(MidiConfig, DefaultFileTextIsExact) {
    // Checked byte for byte against a fixture made for the identity Bridge, so any change to the
    // default text must change the fixture too.
    EXPECT_EQ(defaultMidiConfigText("Bridge"), readFile(std::string(QV_FIXTURE_DIR) + "/default-config-Bridge.cfg"));
}

TEST(MidiConfig, MissingFileWritesDefaultAndReadsIt) {
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    LogCapture log("MidiConfig");

    const MidiConfig cfg = loadMidiConfig(path);

    EXPECT_EQ(readFile(path), defaultMidiConfigText(machineIdentityText()));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Created default config: " + path));
    // The other 23 sections of the default are disabled, and skipping them must not log the
    // fallback warning.
    EXPECT_FALSE(log.contains(kNoServers)) << "the 23 disabled sections are skipped silently";
    ASSERT_EQ(cfg.servers.size(), 1u);
    EXPECT_EQ(cfg.servers[0].port, 5006);
    EXPECT_EQ(cfg.servers[0].virtBase, 256);
    EXPECT_EQ(cfg.servers[0].name, defaultRtpName(1));
    EXPECT_EQ(cfg.backend, "winmm");
}

// A start killed while it writes the default file (at the byte where a file
// size limit stops it) leaves either no file or the whole default, never a part
// that a later start would take as the configuration; the next start completes it.
TEST(MidiConfig, StartKilledWhileWritingTheDefaultLeavesNoPartOfIt) {
    const std::string whole = defaultMidiConfigText(machineIdentityText());
    // Four cut points: before the first byte, after one byte, halfway, and one byte short of the
    // whole text.
    for (const rlim_t killedAt : {rlim_t{0}, rlim_t{1}, rlim_t{whole.size() / 2}, rlim_t{whole.size() - 1}}) {
        SCOPED_TRACE("killed at byte " + std::to_string(killedAt));
        TempDir dir;
        const auto path = dir.file("quorvanta-midi.cfg");
        // The load runs in a child so that killing it leaves the test process running.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct sigaction kill {};
            // Writing past the size limit raises SIGXFSZ. The handler turns that into SIGKILL,
            // which cannot be caught, so the child dies inside the write and the parent can tell
            // it was cut short.
            kill.sa_handler = [](int) { ::kill(::getpid(), SIGKILL); };
            ::sigaction(SIGXFSZ, &kill, nullptr);
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // Soft and hard limits are both set to the cut point, so the child cannot raise its
            // limit back.
            const rlimit size{killedAt, killedAt};
            ::setrlimit(RLIMIT_FSIZE, &size);
            // If the load ever finished, _exit(0) would end the child without running the test
            // framework's teardown, and the check below would fail.
            loadMidiConfig(path);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was not cut short";
        // No file at all is allowed; a present one must hold the whole default.
        if (std::filesystem::exists(path)) {
            EXPECT_TRUE(readFile(path) == whole) << "a part of " << readFile(path).size() << " bytes";
        }

        // The next start, now without limits, must finish the job: the whole default on disk, the
        // usual single server and no temporary file beside it.
        const MidiConfig cfg = loadMidiConfig(path);
        EXPECT_TRUE(readFile(path) == whole) << "a part of " << readFile(path).size() << " bytes";
        ASSERT_EQ(cfg.servers.size(), 1u);
        EXPECT_EQ(cfg.servers[0].port, 5006);
        EXPECT_EQ(cfg.servers[0].name, defaultRtpName(1));
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
}

TEST(MidiConfig, UnwritableDirectoryUsesDefaultsAndDoesNotClaimCreation) {
    TempDir dir;
    // The parent directory does not exist and is not created, so the default cannot be written.
    const auto path = dir.file("no-such-dir/quorvanta-midi.cfg");
    LogCapture log("MidiConfig");

    const MidiConfig cfg = loadMidiConfig(path);

    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_FALSE(log.contains("Created default config")) << log.dump();
    ASSERT_EQ(cfg.servers.size(), 1u);
    EXPECT_EQ(cfg.servers[0].port, 5006);
    EXPECT_EQ(cfg.backend, "winmm");
}

TEST(MidiConfig, UnreadableFileIsNeverOverwritten) {
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    // A directory in the file's place cannot be read, even by root.
    Poco::File(path).createDirectories();
    writeFile(path + "/keep", "studio");
    LogCapture log("MidiConfig");

    const MidiConfig cfg = loadMidiConfig(path);

    // The loader warns with the path and falls back to defaults, leaving the directory and its
    // content as they were.
    EXPECT_TRUE(Poco::File(path).isDirectory());
    EXPECT_EQ(readFile(path + "/keep"), "studio");
    EXPECT_FALSE(log.contains("Created default config"));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, path)) << log.dump();
    ASSERT_EQ(cfg.servers.size(), 1u);
    EXPECT_EQ(cfg.servers[0].port, 5006);
}

TEST(MidiConfig, FeedbackSectionIsOptional) {
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    LogCapture log("MidiConfig");
    const MidiConfig defaults = loadMidiConfig(path);
    EXPECT_EQ(defaults.feedback.host, "");
    EXPECT_EQ(defaults.feedback.port, 25);
    EXPECT_FALSE(defaults.feedback.allowPlainLogin);

    // The section name and the Account key differ in case from the fields read, host and password
    // carry spaces to be trimmed, and the password holds ${HOME}, a semicolon and an equals sign
    // that must come through unchanged.
    writeFile(path, "[rtp_1]\nport = 5006\n\n[Feedback]\nhost = mail.studio.test \nport = 587\nAccount = fb\n"
                    "password =  p${HOME}w;d= \nsender = midi@studio.test\nrecipient = help@studio.test\n"
                    "allow_plain_login = true\nca_file = /etc/ca.pem\n");
    const FeedbackConfig f = loadMidiConfig(path).feedback;
    EXPECT_EQ(f.host, "mail.studio.test");
    EXPECT_EQ(f.port, 587);
    EXPECT_EQ(f.account, "fb");
    EXPECT_EQ(f.password, "p${HOME}w;d=") << "read raw, never expanded";
    EXPECT_EQ(f.sender, "midi@studio.test");
    EXPECT_EQ(f.recipient, "help@studio.test");
    EXPECT_TRUE(f.allowPlainLogin);
    EXPECT_EQ(f.caFile, "/etc/ca.pem");
    EXPECT_EQ(log.dump().find("p${HOME}w"), std::string::npos) << "the password is never logged";
}

TEST(MidiConfig, BadFeedbackValueLeavesFeedbackOff) {
    TempDir dir;
    const auto path = dir.file("quorvanta-midi.cfg");
    // A port of 0, a port too large, a port that is no number, and a flag that is no boolean.
    for (const char* bad : {"port = 0", "port = 70000", "port = smtp", "allow_plain_login = maybe"}) {
        writeFile(path, std::string("[feedback]\nhost = mail.studio.test\npassword = hunter22\n") + bad + "\n");
        LogCapture log("MidiConfig");
        const MidiConfig cfg = loadMidiConfig(path);
        // One bad value clears the whole feedback section, host and password already read
        // included, so no half-valid mail setting remains.
        EXPECT_EQ(cfg.feedback.host, "") << bad;
        EXPECT_EQ(cfg.feedback.password, "") << bad;
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "[feedback]")) << bad << log.dump();
        EXPECT_EQ(log.dump().find("hunter22"), std::string::npos);
        // With no rtp sections this is the fallback server; the bad feedback line does not stop
        // the load.
        EXPECT_EQ(cfg.servers.size(), 1u) << "the rest of the file still counts";
    }
}

TEST(MidiConfig, FeedbackPasswordIsMaskedInTheFileText) {
    // Only the value of a password key inside the feedback section is replaced, whatever the case
    // or spacing of the header, and so is the dotted feedback.password form. Any other occurrence
    // of the secret also becomes ***. A rewritten line reads key, "=", " ***" and ends in a plain
    // newline, even when the value was empty.
    const struct {
        std::string in, out;
    } cases[] = {
        {"[feedback]\nhost = h\npassword = s3cret!\n", "[feedback]\nhost = h\npassword = ***\n"},
        {"[ FEEDBACK ]\r\n  Password=s3cret!\r\n", "[ FEEDBACK ]\r\n  Password= ***\n"},
        {"feedback.password = s3cret!", "feedback.password = ***"},
        {"[rtp_1]\npassword = other\n[feedback]\nport = 25\n", "[rtp_1]\npassword = other\n[feedback]\nport = 25\n"},
        // The password itself never survives, wherever else it is written.
        {"; old one: s3cret!\n[feedback]\npassword=s3cret!\n", "; old one: ***\n[feedback]\npassword= ***\n"},
        {"[feedback]\npassword =\n", "[feedback]\npassword = ***\n"},
    };
    for (const auto& c : cases) {
        const std::string masked = redactFeedbackPassword(c.in, "s3cret!");
        EXPECT_EQ(masked, c.out) << c.in;
        EXPECT_EQ(masked.find("s3cret!"), std::string::npos);
    }
    EXPECT_EQ(redactFeedbackPassword(defaultMidiConfigText("Bridge"), ""), defaultMidiConfigText("Bridge"));
}
