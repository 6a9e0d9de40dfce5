/*
 * Exercises uiauth end to end: PBKDF2 password records and checks, writing a new record through a
 * temporary file, session tokens and their expiry, sessions kept across a reload, the loopback and
 * remote authorization rules, the per-address pause after wrong passwords, and the limit on
 * concurrent derivations. The fixture installs a ManualClock before loading, so session ages and
 * pauses move only when a test advances it. TearDown restores the system clock and loads a missing
 * path, so module-wide state does not reach the next test. Tests that hold both DerivationSlot
 * objects block new derivations, which lets them watch what waits, what answers at once and what
 * runs outside the lock.
 */
#include "core/AtomicFile.h"
#include "support/FakeHttp.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/ReadOnlyFolder.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/TextPattern.h"
#include "web/UiAuth.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// RFC 7914's PBKDF2-HMAC-SHA256 vectors, first 32 bytes of the key.
const std::string kPasswdSalt1 = "pbkdf2$1$salt$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
// "passwd" again, four times as costly as a new record: a login with it outlasts a change.
const std::string kPasswdSalt800000 =
    "pbkdf2$800000$salt$20e4c9ddac1d94c239965ace3ffaff9af47f392057d9bc112426d6aa4dcb8351";
// According to the table in ChecksPasswordsAgainstKnownRecords, this record matches the password
// "Password".
const std::string kNaCl80000 =
    "pbkdf2$80000$NaCl$4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56";

// A password file in a fresh directory, loaded, with a clock the test moves.
class UiAuthTest : public testing::Test {
protected:
    // The clock is set before loading because load also reads the kept sessions and judges their
    // ages by this clock.
    void SetUp() override {
        uiauth::setClock(clock);
        load();
    }
    void TearDown() override {
        uiauth::setClock(Clock::system());
        // Loading a path that does not exist clears the record and its sessions, so the next test
        // starts with no password.
        uiauth::load(dir.file("none"));
    }

    // An empty record means "load whatever is at path now". In SetUp that is no file, so each test
    // begins with no password set.
    void load(const std::string& record = "") {
        if (!record.empty()) writeFile(path, record);
        uiauth::load(path);
    }

    // A non-loopback client, so the loopback exemption cannot hide a session check. An empty token
    // sends no cookie at all.
    static FakeServerRequest remoteWith(const std::string& token) {
        FakeServerRequest request("192.168.1.50:50000", "192.168.1.20:9151");
        if (!token.empty()) request.setCookie(uiauth::kCookieName, token);
        return request;
    }
    static bool valid(const std::string& token) { return uiauth::requestHasValidSession(remoteWith(token)); }

    TempDir dir;
    const std::string path = dir.file("ui_password.dat");
    ManualClock clock;
};

// PBKDF2-HMAC-SHA256 as Python's standard library computes it.
std::string referenceKey(const std::string& password, const std::string& salt, int iterations) {
    // The reference key comes from an independent implementation, so the test depends on
    // /usr/bin/python3 being present. Salt and password are passed as text and encoded, so a hex
    // salt is used as its characters, not as decoded bytes.
    ChildProcess py({"/usr/bin/python3", "-c",
                     "import hashlib,sys; print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), "
                     "sys.argv[2].encode(), int(sys.argv[3]), 32).hex())",
                     password, salt, std::to_string(iterations)});
    EXPECT_EQ(py.waitExit(30s), 0) << py.stderrText();
    std::string out = py.stdoutText();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // Masking with 07777 keeps only the permission and special bits. A failed stat yields 0, so a
    // missing file never compares equal to 0600.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

template <typename F>
bool finishesWithin(std::future<F>& f, std::chrono::milliseconds span) {
    // A zero span polls the future without waiting.
    return f.wait_for(span) == std::future_status::ready;
}

}  // namespace

TEST_F(UiAuthTest, ChecksPasswordsAgainstKnownRecords) {
    struct Case {
        const char* label;
        std::string record;
        std::string password;
        bool matches;
    };
    // The rows show how records are read. A blank before the iteration count still parses. The
    // hash is compared as lower-case hex only, a shortened hash loads but can never match, and
    // only the first line of the file counts.
    const Case cases[] = {
        {"one iteration", kPasswdSalt1, "passwd", true},
        {"wrong password", kPasswdSalt1, "passwd ", false},
        {"80000 iterations", kNaCl80000, "Password", true},
        {"a blank before the count", "pbkdf2$ 7$salt$13ad74ab4b332605dad5c0fb67de2cb30cb073ec3d062474dc6e012960c8816e",
         "passwd", true},
        {"hash in capitals never matches",
         "pbkdf2$1$salt$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC", "passwd", false},
        {"hash cut short", "pbkdf2$1$salt$55ac046e56e3089fec1691c22544b605", "passwd", false},
        {"first line of several", kPasswdSalt1 + "\nsecond line\n", "passwd", true},
    };
    for (const auto& c : cases) {
        load(c.record);
        // Every row counts as set, even those that cannot match, so passwordSet reflects whether
        // the record was read, not whether any password fits it.
        EXPECT_TRUE(uiauth::passwordSet()) << c.label;
        EXPECT_EQ(uiauth::checkPassword(c.password), c.matches) << c.label;
    }
    // Reloads the last record from disk. Then the file is removed and loaded again to reach the
    // no-record state.
    load();
    std::remove(path.c_str());
    load();
    // With no record, even the empty password is refused.
    EXPECT_FALSE(uiauth::checkPassword("")) << "no record: nothing matches";
}

TEST_F(UiAuthTest, NewRecordIsReadByTheNextRun) {
    const std::string password = "pässwörd 1";
    ASSERT_TRUE(uiauth::setPassword(password));
    const std::string record = readFile(path);
    // A new record always uses 200000 iterations, a 32-hex-digit salt and a 64-hex-digit hash,
    // separated by '$'.
    const auto m = matchGroups(record, "pbkdf2\\$200000\\$([0-9a-f]{32})\\$([0-9a-f]{64})");
    ASSERT_FALSE(m.empty()) << record;
    // The salt is passed to the reference as its hex text, matching how the record's salt field is
    // used in derivation.
    EXPECT_EQ(m[2], referenceKey(password, m[1], 200000));
    EXPECT_EQ(modeOf(path), 0600u);
    // The temporary name used elsewhere is path plus ".tmp", which starts with this prefix, so
    // this catches it.
    EXPECT_TRUE(dir.namesStartingWith("ui_password.dat.").empty()) << "no temporary file stays";

    // The service starts again.
    uiauth::load(path);
    EXPECT_TRUE(uiauth::passwordSet());
    EXPECT_TRUE(uiauth::checkPassword(password));
    // A prefix of the stored password does not match.
    EXPECT_FALSE(uiauth::checkPassword("pässwörd"));
}

TEST_F(UiAuthTest, FileIsPrivateWhateverWasThereBefore) {
    // With umask 0, a 0600 result can only come from setPassword setting the mode itself. The
    // leftover temp file at 0666 and the target at 0644 show that neither file's mode carries
    // over.
    const mode_t before = ::umask(0);
    writeFile(path + ".tmp", "left from a run that stopped early");
    ::chmod((path + ".tmp").c_str(), 0666);
    writeFile(path, kPasswdSalt1);
    ::chmod(path.c_str(), 0644);
    const bool set = uiauth::setPassword("new one");
    ::umask(before);
    ASSERT_TRUE(set);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(readFile(path).empty());
    EXPECT_TRUE(dir.namesStartingWith("ui_password.dat.").empty());
}

TEST_F(UiAuthTest, StopBetweenWriteAndRenameKeepsTheOldPassword) {
    // What a crash after the new record was written and before the rename leaves:
    // the old file and a complete (or partial) temporary one.
    load(kPasswdSalt1);
    // A truncated record and a complete but different one. In both cases load reads only path and
    // never the temporary file.
    for (const std::string& leftover : {std::string("pbkdf2$200000$0123"), std::string(kNaCl80000)}) {
        writeFile(path + ".tmp", leftover);
        uiauth::load(path);
        EXPECT_TRUE(uiauth::checkPassword("passwd")) << leftover;
        EXPECT_FALSE(uiauth::checkPassword("Password")) << leftover;
    }
    // The next change goes through in spite of the leftover.
    ASSERT_TRUE(uiauth::setPassword("next"));
    uiauth::load(path);
    EXPECT_TRUE(uiauth::checkPassword("next"));
}

TEST_F(UiAuthTest, FailedWriteKeepsTheOldFileAndSaysSo) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    // The data folder read-only, then a directory where the temporary file goes: it cannot be opened.
    for (const bool readOnly : {true, false}) {
        // The optional keeps the read-only mount alive only for this pass of the loop.
        std::optional<qvtest::ReadOnlyFolder> mount;
        if (readOnly)
            mount.emplace(dir.path());
        else
            ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
        LogCapture log("UiAuth");
        EXPECT_FALSE(uiauth::setPassword("new one"));
        // The error names the temporary path, not the final one.
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_ERROR, "cannot open " + path + ".tmp")) << log.dump();
        if (readOnly) {
            // The cause is only checked in the read-only case; the directory case leaves it
            // unasserted.
            EXPECT_EQ(AtomicFile::lastFailureCause(), "the data folder is read-only");
        }
        EXPECT_EQ(readFile(path), kPasswdSalt1);
        // Not in force at all: the old password and its sessions hold.
        EXPECT_TRUE(uiauth::checkPassword("passwd"));
        EXPECT_FALSE(uiauth::checkPassword("new one"));
        // A failed write ends no session, because nothing changed on disk.
        EXPECT_TRUE(valid(token));
        EXPECT_FALSE(log.contains("new one"));
    }
    LogCapture log("UiAuth");
    // A reload from disk still finds the old record after both failed attempts.
    uiauth::load(path);
    EXPECT_TRUE(uiauth::checkPassword("passwd"));
    EXPECT_FALSE(log.contains("new one"));
}

TEST_F(UiAuthTest, NoPathMeansNothingPersists) {
    uiauth::load("");
    // With an empty path there is nowhere to store the record, so setPassword reports failure.
    EXPECT_FALSE(uiauth::setPassword("x"));
}

TEST_F(UiAuthTest, ClearingRemovesTheFileAndEverySession) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    ASSERT_TRUE(valid(token));
    LogCapture log("UiAuth");
    ASSERT_TRUE(uiauth::setPassword(""));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "UI password cleared -- login disabled"));
    EXPECT_FALSE(uiauth::passwordSet());
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_FALSE(valid(token));
    // Clearing when there is no file left still returns true.
    EXPECT_TRUE(uiauth::setPassword("")) << "clearing twice is fine";
}

TEST_F(UiAuthTest, SessionTokensAreTwoRandomUuids) {
    load(kPasswdSalt1);
    const std::string a = uiauth::createSession();
    const std::string b = uiauth::createSession();
    EXPECT_NE(a, b);
    for (const std::string& t : {a, b}) {
        // A token is two 32-hex-digit UUIDs joined together. Index 12 of each half holds the
        // version digit '4', and index 16 holds the variant digit from 8, 9, a or b. In the second
        // half these are indices 44 and 48.
        ASSERT_TRUE(fullMatch(t, "[0-9a-f]{64}")) << t;
        EXPECT_EQ(t[12], '4');
        EXPECT_EQ(t[44], '4');
        EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos);
        EXPECT_NE(std::string("89ab").find(t[48]), std::string::npos);
        EXPECT_TRUE(valid(t));
    }
    uiauth::dropSession(a);
    EXPECT_FALSE(valid(a));
    EXPECT_TRUE(valid(b));
    // Dropping an empty token is a no-op that touches no other session.
    uiauth::dropSession("");
    EXPECT_TRUE(valid(b));
    EXPECT_FALSE(valid(""));
    EXPECT_FALSE(valid(std::string(64, '0')));
}

TEST_F(UiAuthTest, PasswordChangeLogsEveryBrowserOut) {
    load(kPasswdSalt1);
    const std::string a = uiauth::createSession();
    const std::string b = uiauth::createSession();
    ASSERT_TRUE(uiauth::setPassword("changed"));
    EXPECT_FALSE(valid(a));
    EXPECT_FALSE(valid(b));
    // Only sessions from before the change end; a session created afterwards is valid.
    EXPECT_TRUE(valid(uiauth::createSession()));
}

TEST_F(UiAuthTest, SessionsExpireWithTheirCookie) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    // Advancing to 1 ms short of kSessionSeconds keeps the token valid. The next millisecond
    // reaches the full age, so a session ends once its age equals kSessionSeconds.
    clock.advance(std::chrono::milliseconds(int64_t{uiauth::kSessionSeconds} * 1000 - 1));
    EXPECT_TRUE(valid(token));
    clock.advance(1ms);
    EXPECT_FALSE(valid(token));
    // Turning the clock back does not revive the token, so expired sessions are removed, not just
    // rejected.
    clock.advance(-10ms);
    EXPECT_FALSE(valid(token)) << "an expired session is gone for good";
}

TEST_F(UiAuthTest, OldestSessionGoesBeyondTheLimit) {
    load(kPasswdSalt1);
    std::vector<std::string> tokens;
    // Creating kMaxSessions + 2 sessions 1 ms apart gives each a distinct age, so exactly the two
    // oldest are evicted.
    for (std::size_t i = 0; i < uiauth::kMaxSessions + 2; ++i) {
        tokens.push_back(uiauth::createSession());
        clock.advance(1ms);
    }
    EXPECT_FALSE(valid(tokens[0]));
    EXPECT_FALSE(valid(tokens[1]));
    for (std::size_t i = 2; i < tokens.size(); ++i) EXPECT_TRUE(valid(tokens[i])) << i;
}

TEST_F(UiAuthTest, WhoIsAuthorized) {
    const std::string record = kPasswdSalt1;
    struct Case {
        const char* client;
        bool local;
    };
    const Case clients[] = {
        {"127.0.0.1:1000", true}, {"127.8.9.10:1000", true}, {"[::1]:1000", true},
        {"10.0.0.2:1000", false}, {"[fd00::2]:1000", false}, {"0.0.0.0:1000", false},
    };
    for (const auto& c : clients) {
        for (const bool password : {false, true}) {
            if (password) {
                load(record);
            } else {
                std::remove(path.c_str());
                load();
            }
            for (const bool session : {false, true}) {
                FakeServerRequest request(c.client, "10.0.0.1:9151");
                // With no password set there is no session to create, so an arbitrary cookie value
                // stands in for one.
                if (session) request.setCookie(uiauth::kCookieName, password ? uiauth::createSession() : "x");
                const std::string label = std::string(c.client) + (password ? " password" : "") +
                                          (session ? " session" : "");
                EXPECT_EQ(uiauth::clientIsLocal(request), c.local) << label;
                // A request is authorized when it is local, or when a password is set and it
                // carries a valid session.
                EXPECT_EQ(uiauth::requestAuthorized(request), c.local || (password && session)) << label;
                // A password is demanded only from remote clients while none is set.
                EXPECT_EQ(uiauth::requestNeedsPassword(request), !c.local && !password) << label;
            }
        }
    }
}

TEST_F(UiAuthTest, WrongPasswordsPauseAnAddress) {
    load(kPasswdSalt1);
    using uiauth::LoginCheck;
    const std::string a = "192.168.1.50", b = "192.168.1.51";
    // One short of the limit of wrong passwords, then a right one; the count resets, so the next
    // loop starts from zero.
    for (int i = 0; i < uiauth::kWrongPasswordsBeforePause - 1; ++i)
        EXPECT_EQ(uiauth::checkLogin(a, "wrong"), LoginCheck::Refused);
    EXPECT_EQ(uiauth::checkLogin(a, "passwd"), LoginCheck::Accepted) << "a right password starts the count again";

    LogCapture log("UiAuth");
    for (int i = 0; i < uiauth::kWrongPasswordsBeforePause; ++i)
        EXPECT_EQ(uiauth::checkLogin(a, "wrong"), LoginCheck::Refused);
    // The expected text assumes kWrongPasswordsBeforePause is 5.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "5 wrong UI passwords from " + a)) << log.dump();
    // While paused, even the right password is answered Paused.
    EXPECT_EQ(uiauth::checkLogin(a, "passwd"), LoginCheck::Paused);
    EXPECT_EQ(uiauth::checkLogin(b, "passwd"), LoginCheck::Accepted) << "other addresses go on";

    {
        // Paused attempts compute nothing: they answer while every derivation slot is taken.
        uiauth::DerivationSlot first, second;
        // The paused answer comes back although both slots are held, so a paused check takes no
        // derivation.
        auto paused = std::async(std::launch::async, [&] { return uiauth::checkLogin(a, "passwd"); });
        ASSERT_TRUE(finishesWithin(paused, 10s));
        EXPECT_EQ(paused.get(), LoginCheck::Paused);
    }

    // The pause lasts kPauseMs: 1 ms short, it still holds; at kPauseMs it ends.
    clock.advance(std::chrono::milliseconds(uiauth::kPauseMs - 1));
    EXPECT_EQ(uiauth::checkLogin(a, "passwd"), LoginCheck::Paused);
    clock.advance(1ms);
    // The count did not reset when the pause ended, so a single further wrong password pauses the
    // address again.
    EXPECT_EQ(uiauth::checkLogin(a, "wrong"), LoginCheck::Refused);
    EXPECT_EQ(uiauth::checkLogin(a, "passwd"), LoginCheck::Paused) << "one more wrong one pauses it again";
    clock.advance(std::chrono::milliseconds(uiauth::kPauseMs));
    EXPECT_EQ(uiauth::checkLogin(a, "passwd"), LoginCheck::Accepted);
    // The password text never appears in the log.
    EXPECT_FALSE(log.contains("passwd"));
}

TEST_F(UiAuthTest, ALoginThatGotNoDerivationIsNoGuess) {
    load(kPasswdSalt1);
    using uiauth::LoginCheck;
    const std::string a = "192.168.1.50";
    for (int i = 0; i < uiauth::kWrongPasswordsBeforePause - 1; ++i)
        EXPECT_EQ(uiauth::checkLogin(a, "wrong"), LoginCheck::Refused);
    {
        // A crowd of logins holds every derivation: these are answered busy, unchecked.
        uiauth::DerivationSlot first, second;
        // With both slots held, login answers Busy at once. Twice the limit of Busy answers added
        // to limit minus one wrong ones still leaves the address unpaused, so a Busy answer is not
        // counted as wrong.
        for (int i = 0; i < 2 * uiauth::kWrongPasswordsBeforePause; ++i)
            EXPECT_EQ(uiauth::login(a, "passwd", clock.now()).check, LoginCheck::Busy);
    }
    // An accepted login carries a session token.
    const uiauth::Login login = uiauth::login(a, "passwd");
    EXPECT_EQ(login.check, LoginCheck::Accepted) << "the busy answers were not counted as wrong passwords";
    EXPECT_FALSE(login.token.empty());
}

TEST_F(UiAuthTest, AQuietAddressGoesBeforeACrowdThatKeepsAsking) {
    load(kPasswdSalt1);
    using uiauth::LoginCheck;
    constexpr int kCrowd = 20;
    const auto address = [](int i) { return "192.168.2." + std::to_string(i); };
    const auto finished = [](std::vector<std::future<uiauth::Login>>& logins) {
        return std::count_if(logins.begin(), logins.end(), [](auto& f) { return finishesWithin(f, 0ms); });
    };
    std::vector<std::future<uiauth::Login>> crowd;
    // Optionals let the test release the two slots one at a time.
    std::optional<uiauth::DerivationSlot> first, second;
    first.emplace();
    second.emplace();
    for (int i = 0; i < kCrowd; ++i)
        crowd.push_back(std::async(std::launch::async, [&, i] { return uiauth::login(address(i), "wrong"); }));
    // kDerivationRoom logins may wait for a slot. The other crowd members get Busy without
    // waiting, because the clock stands still and nothing else can free them.
    const long waiting = static_cast<long>(uiauth::kDerivationRoom);
    // The clock stands still: only a refusal answers before a derivation is free.
    ASSERT_TRUE(waitUntil([&] { return finished(crowd) == kCrowd - waiting; })) << "the rest wait in the room";
    for (int i = 0; i < kCrowd; ++i)
        EXPECT_EQ(uiauth::login(address(i), "wrong").check, LoginCheck::Busy) << "asked again, and refused at once";

    auto quiet = std::async(std::launch::async, [] { return uiauth::login("192.168.3.1", "passwd"); });
    // An address that has asked only once displaces a waiting crowd member, which then answers
    // Busy. That raises the finished count by exactly one.
    EXPECT_TRUE(waitUntil([&] { return finished(crowd) == kCrowd - waiting + 1; }))
        << "the quiet one takes the place of a waiter that asked more";
    first.reset();
    // Freeing one slot lets the quiet login run before any crowd member.
    ASSERT_TRUE(finishesWithin(quiet, 10s)) << "its turn came first";
    EXPECT_EQ(quiet.get().check, LoginCheck::Accepted);
    second.reset();
    int refused = 0, busy = 0;
    for (auto& f : crowd) {
        ASSERT_TRUE(finishesWithin(f, 10s));
        const LoginCheck check = f.get().check;
        refused += check == LoginCheck::Refused;
        busy += check == LoginCheck::Busy;
    }
    // Of the kDerivationRoom waiters, one was displaced, so waiting - 1 are checked and refused.
    // The displaced one joins the busy count.
    EXPECT_EQ(refused, waiting - 1) << "checked in their turns";
    EXPECT_EQ(busy, kCrowd - waiting + 1);
}

TEST_F(UiAuthTest, ParallelWrongPasswordsComputeNoMoreThanThePauseAllows) {
    load(kPasswdSalt1);
    using uiauth::LoginCheck;
    const std::string a = "192.168.1.50", b = "192.168.1.51";
    std::vector<std::future<LoginCheck>> attempts;
    {
        // Every attempt let through waits here for its derivation, all at once.
        uiauth::DerivationSlot first, second;
        // 64 parallel guesses from one address while no derivation can start.
        for (int i = 0; i < 64; ++i) {
            const std::string guess = "guess" + std::to_string(i);
            attempts.push_back(std::async(std::launch::async, [&a, guess] { return uiauth::checkLogin(a, guess); }));
        }
        // Only kWrongPasswordsBeforePause attempts are let through to wait. The rest answer Paused
        // at once, so each attempt is counted before it derives, not after.
        EXPECT_TRUE(waitUntil([&] {
            return std::count_if(attempts.begin(), attempts.end(), [](auto& f) { return finishesWithin(f, 0ms); }) ==
                   64 - uiauth::kWrongPasswordsBeforePause;
        })) << "the attempts beyond the pause answer at once, uncomputed";
    }
    int refused = 0, paused = 0;
    for (auto& f : attempts) {
        const LoginCheck check = f.get();
        refused += check == LoginCheck::Refused;
        paused += check == LoginCheck::Paused;
    }
    EXPECT_EQ(refused, uiauth::kWrongPasswordsBeforePause) << "computed";
    EXPECT_EQ(paused, 64 - uiauth::kWrongPasswordsBeforePause);
    // The pause on a does not affect b.
    EXPECT_EQ(uiauth::checkLogin(b, "passwd"), LoginCheck::Accepted);
}

TEST_F(UiAuthTest, ALoginRacingAPasswordChangeYieldsNoSessionThatOutlivesIt) {
    // Three rounds give the race more than one chance to interleave differently.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The costly record keeps the login deriving long enough for the change to arrive during
        // it.
        load(kPasswdSalt800000);
        std::future<uiauth::Login> racing;
        std::future<bool> change;
        {
            uiauth::DerivationSlot first, second;
            const int reads = clock.readCount();
            racing = std::async(std::launch::async, [] { return uiauth::login("192.168.1.50", "passwd"); });
            // The login has taken the password it checks; the change comes while it derives.
            ASSERT_TRUE(waitUntil([&] { return clock.readCount() > reads; }));
            // The change starts while both slots are held. Leaving the block releases them, and
            // login and change then both proceed.
            change = std::async(std::launch::async, [] { return uiauth::setPassword("new password"); });
        }
        ASSERT_TRUE(finishesWithin(change, 60s));
        EXPECT_TRUE(change.get());
        ASSERT_TRUE(finishesWithin(racing, 60s));
        const uiauth::Login login = racing.get();
        // Whichever order the race took, an accepted login must not leave a token that is still
        // valid after the change.
        if (login.check == uiauth::LoginCheck::Accepted) {
            EXPECT_FALSE(valid(login.token)) << "a session of the old password after the change";
        }
        EXPECT_TRUE(uiauth::checkPassword("new password"));
    }
}

TEST_F(UiAuthTest, AtMostTwoDerivationsAtOnce) {
    load(kPasswdSalt1);
    std::optional<uiauth::DerivationSlot> first, second;
    first.emplace();
    second.emplace();
    auto check = std::async(std::launch::async, [] { return uiauth::checkPassword("passwd"); });
    // 300 ms is only a timing heuristic for "still blocked". checkPassword also needs a slot.
    EXPECT_FALSE(finishesWithin(check, 300ms)) << "a third derivation waits";
    first.reset();
    ASSERT_TRUE(finishesWithin(check, 10s));
    EXPECT_TRUE(check.get());
}

TEST_F(UiAuthTest, TheGateDoesNotWaitForAPasswordChangeToBeWritten) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    // Its temporary file is a pipe nobody reads yet: writing it waits.
    ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    auto change = std::async(std::launch::async, [] { return uiauth::setPassword("new password"); });
    // The change derives the new password at full cost first: seconds in the sanitizer
    // build with every core busy. Then it waits in the write, holding the pipe open.
    // A thread of ours waits in an open that creates a file: only the change's, on the pipe.
    const auto waitsForThePipe = [] {
        std::error_code error;
        // Scans each thread's current system call in /proc. The fourth field is the third
        // argument, which the test takes as the open flags. A thread in that call with O_CREAT set
        // marks the change stuck on the pipe.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::istringstream call(readFile(task.path().string() + "/syscall"));
            std::string number, at, name, flags;
            call >> number >> at >> name >> flags;
            if (number == "257" && (std::stoul(flags, nullptr, 16) & O_CREAT)) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(waitsForThePipe, 60s));
    // The gate is asked while the change is blocked, to show that session checks do not wait
    // behind the write.
    auto gate = std::async(std::launch::async, [&] { return valid(token); });
    const bool gateAnswered = finishesWithin(gate, 10s);
    // A non-blocking reader lets the writer's open complete, releasing the change.
    const int reader = ::open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(finishesWithin(change, 30s));
    ::close(reader);
    EXPECT_TRUE(gateAnswered) << "sessions were read only once the file was written";
    EXPECT_TRUE(gate.get()) << "a session ends when the new password is stored, not before";
    // A pipe cannot be synced: this write fails, and the session outlives it.
    EXPECT_FALSE(change.get());
    // The failed write leaves the old session in force.
    EXPECT_TRUE(valid(token));
}

TEST_F(UiAuthTest, NewPasswordIsDerivedOutsideTheLock) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    std::optional<uiauth::DerivationSlot> first, second;
    first.emplace();
    second.emplace();
    // The change cannot derive while both slots are held, so it waits outside the lock.
    auto change = std::async(std::launch::async, [] { return uiauth::setPassword("new password"); });
    // While the change waits for its derivation, the gate and logins go on with the old state.
    auto gate = std::async(std::launch::async, [&] {
        // The gate still sees the old password and session while the change waits.
        return std::make_pair(uiauth::passwordSet(), uiauth::requestHasValidSession(remoteWith(token)));
    });
    ASSERT_TRUE(finishesWithin(gate, 10s));
    EXPECT_EQ(gate.get(), std::make_pair(true, true));
    // A zero span confirms the change has not finished yet.
    EXPECT_FALSE(finishesWithin(change, 0ms));
    first.reset();
    ASSERT_TRUE(finishesWithin(change, 30s));
    EXPECT_TRUE(change.get());
    // Once stored, the change ends the earlier session.
    EXPECT_FALSE(valid(token));
    EXPECT_TRUE(uiauth::checkPassword("new password"));
}

TEST_F(UiAuthTest, SecretsNeverReachTheLog) {
    LogCapture log("UiAuth");
    ASSERT_TRUE(uiauth::setPassword("top secret"));
    const std::string record = readFile(path);
    uiauth::load(path);
    EXPECT_EQ(uiauth::checkLogin("10.1.1.1", "top secret"), uiauth::LoginCheck::Accepted);
    const std::string token = uiauth::createSession();
    // Six near-misses go past the pause limit, so the pause warning is logged too.
    for (int i = 0; i < 6; ++i) uiauth::checkLogin("10.1.1.1", "top secreT");
    const std::string text = log.dump();
    // "top secre" catches both the right password and the near-miss.
    EXPECT_EQ(text.find("top secre"), std::string::npos) << text;
    // Skipping the first seven characters leaves the count, salt and hash, none of which may
    // appear in the log.
    EXPECT_EQ(text.find(record.substr(7)), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

// Logins outlive a restart of the service, each until its own age; the file beside the
// password holds no token that lets anyone in, only the user may read it, and a logout,
// a password change or an age passed while the service was down ends them for good.
TEST_F(UiAuthTest, SessionsOutliveARestartUntilTheirAge) {
    load(kPasswdSalt1);
    const std::string first = uiauth::createSession();
    clock.advance(24h);
    const std::string second = uiauth::createSession();
    // A session that is created and then logged out must not come back after a reload.
    const std::string loggedOut = uiauth::createSession();
    uiauth::dropSession(loggedOut);

    const std::string kept = dir.file(uiauth::kSessionsFile);
    EXPECT_EQ(modeOf(kept), 0600u);
    const std::string text = readFile(kept);
    for (const auto& token : {first, second, loggedOut}) EXPECT_EQ(text.find(token), std::string::npos);
    // Two lines for the two live sessions; the logged-out one is gone from the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    // Reloading the same path plays the part of a restart that reads the kept sessions back.
    uiauth::load(path);  // a restart
    EXPECT_TRUE(valid(first));
    EXPECT_TRUE(valid(second));
    EXPECT_FALSE(valid(loggedOut));
    // Adding kSessionSeconds minus the 24 hours already passed brings first exactly to its age,
    // while second still has 24 hours left.
    clock.advance(std::chrono::milliseconds(int64_t{uiauth::kSessionSeconds} * 1000) - 24h);
    EXPECT_FALSE(valid(first)) << "its age runs on from before the restart";
    EXPECT_TRUE(valid(second));

    // The service down for longer than a login lives.
    clock.setWallMs(clock.wallMs() + int64_t{uiauth::kSessionSeconds} * 1000);
    uiauth::load(path);
    EXPECT_FALSE(valid(second));
    // With every session expired, the file is rewritten empty.
    EXPECT_EQ(readFile(kept), "");

    const std::string third = uiauth::createSession();
    ASSERT_TRUE(uiauth::setPassword("changed"));
    uiauth::load(path);
    // A password change also ends the sessions kept on disk.
    EXPECT_FALSE(valid(third));
}

TEST_F(UiAuthTest, AnUnreadableLineOfTheKeptSessionsCostsOnlyItsLogin) {
    load(kPasswdSalt1);
    const std::string token = uiauth::createSession();
    const std::string kept = dir.file(uiauth::kSessionsFile);
    // One line of text and one line with a 64-character token and a negative age. Both are
    // unreadable, which gives the count of 2 in the warning.
    writeFile(kept, "not a session\n" + readFile(kept) + std::string(64, 'a') + " -5\n");
    LogCapture log("UiAuth");
    uiauth::load(path);
    EXPECT_TRUE(valid(token));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "2 unreadable line(s)"));
    const std::string after = readFile(kept);
    // Only the valid line is written back.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << "written back without them";
}
