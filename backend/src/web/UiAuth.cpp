#include "web/UiAuth.h"

#include "core/AtomicFile.h"
#include "core/Clock.h"
#include "core/FairTurns.h"
#include "core/GuessPause.h"
#include "core/SecretCompare.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/HMACEngine.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/PBKDF2Engine.h>
#include <Poco/Path.h>
#include <Poco/SHA2Engine.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <condition_variable>
#include <vector>

namespace uiauth {
namespace {

constexpr int64_t kSessionMs = int64_t{kSessionSeconds} * 1000;

struct Session {
    int64_t made = 0;      // on the monotonic clock, ms
    int64_t wallMade = 0;  // on the wall clock, ms: what a restart ages it by
};

struct State {
    // Held through a password change, its file written, so that the file ends with the
    // last change; taken before `mutex`, never while it is held.
    std::mutex changing;
    // Held while the sessions' file is written, so that the last write holds the last
    // sessions; taken before `mutex`, never while it is held.
    std::mutex savingSessions;
    std::mutex mutex;
    std::string path;
    std::string sessionsPath;
    std::string record;
    // By the SHA-256 of their token, so that the file never holds a token that lets one in.
    std::map<std::string, Session> sessions;
    Clock* clock = &Clock::system();
    // Guards itself; never used with the mutex held.
    GuessPause guesses{kWrongPasswordsBeforePause, std::chrono::milliseconds(kPauseMs)};
};

State& state() {
    static State s;
    return s;
}

Clock& currentClock() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return *s.clock;
}

struct DerivationSlots {
    std::mutex mutex;
    std::condition_variable turned;
    FairTurns turns{kMaxDerivations, kDerivationRoom, std::chrono::milliseconds(kLoginCountHalfLifeMs)};
};

DerivationSlots& derivationSlots() {
    static DerivationSlots slots;
    return slots;
}

Poco::Logger& log() { return Poco::Logger::get("UiAuth"); }

struct SessionWatchers {
    std::mutex mutex;
    std::vector<std::weak_ptr<std::function<void()>>> list;
};

SessionWatchers& sessionWatchers() {
    static SessionWatchers watchers;
    return watchers;
}

// Called with no lock of the state held, after the sessions are gone.
void tellSessionsEnded() {
    std::vector<std::shared_ptr<std::function<void()>>> told;
    {
        auto& w = sessionWatchers();
        std::lock_guard<std::mutex> lock(w.mutex);
        std::erase_if(w.list, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : w.list)
            if (auto fn = weak.lock()) told.push_back(std::move(fn));
    }
    for (const auto& fn : told) (*fn)();
}

// Milliseconds of the monotonic clock. Caller holds the mutex.
int64_t nowLocked(const State& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->now()).count();
}

struct ParsedRecord {
    bool valid = false;
    unsigned iterations = 0;
    std::string salt;
    std::string hash;
};

ParsedRecord parseRecord(const std::string& text) {
    static const std::string scheme = "pbkdf2$";
    ParsedRecord r;
    if (text.rfind(scheme, 0) != 0) return r;
    const std::string rest = text.substr(scheme.size());
    const auto d1 = rest.find('$');
    if (d1 == std::string::npos) return r;
    const auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string::npos) return r;
    const std::string iterText = rest.substr(0, d1);
    r.salt = rest.substr(d1 + 1, d2 - d1 - 1);
    const auto end = rest.find('\n', d2 + 1);
    r.hash = rest.substr(d2 + 1, end == std::string::npos ? std::string::npos : end - d2 - 1);
    if (iterText.empty() || r.salt.empty() || r.hash.empty()) return r;
    errno = 0;
    char* stop = nullptr;
    const long n = std::strtol(iterText.c_str(), &stop, 10);
    // The count is an int where the record is made; anything larger is no record of ours.
    if (stop == iterText.c_str() || errno == ERANGE || n <= 0 || n > 0x7fffffff) return r;
    r.iterations = static_cast<unsigned>(n);
    r.valid = true;
    return r;
}

std::string randomHex() {
    try {
        std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
        return text;
    } catch (const Poco::Exception& e) {
        log().error("random generation failed: " + e.displayText());
        return {};
    }
}

// Poco's SHA-2 engine lacks the block and digest sizes that HMAC needs.
class Sha256Engine : public Poco::SHA2Engine {
public:
    enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
    Sha256Engine() : Poco::SHA2Engine(SHA_256) {}
};

// PBKDF2-HMAC-SHA256 with the salt text's own bytes as salt; 64 lower-case hex digits.
// The caller holds a DerivationSlot.
std::string pbkdf2Hex(const std::string& password, const std::string& salt, unsigned iterations) {
    Poco::PBKDF2Engine<Poco::HMACEngine<Sha256Engine>> engine(salt, iterations, 32);
    engine.update(password);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Persists `record` at `path`; the empty record removes the file.
bool writeRecord(const std::string& path, const std::string& record) {
    if (path.empty()) return false;
    if (record.empty()) {
        try {
            Poco::File file(path);
            if (file.exists()) file.remove();
            return true;
        } catch (const Poco::Exception& e) {
            log().warning("could not remove password file: " + e.displayText());
            return false;
        }
    }
    const std::string tmp = path + ".tmp";
    // The rename replaces the old file in one step: a crash at any point leaves
    // either the old or the new password on disk, never none.
    const AtomicFile::WriteResult written = AtomicFile::write(path, tmp, record, 0600);
    switch (written.status) {
    case AtomicFile::WriteStatus::Ok:
        return true;
    case AtomicFile::WriteStatus::OpenFailed:
        log().error("cannot open " + tmp + " (" + written.error + ")");
        return false;
    case AtomicFile::WriteStatus::Exists:  // only a create that must not replace answers so
    case AtomicFile::WriteStatus::Failed:
        if (written.error.rfind("write ", 0) == 0)
            log().error("write failed: " + tmp + " (" + written.error + ")");
        else
            log().error("persisting password failed: " + written.error);
        return false;
    }
    return false;
}

// Caller holds the mutex.
void dropExpiredSessionsLocked(State& s, int64_t now) {
    for (auto it = s.sessions.begin(); it != s.sessions.end();)
        it = now - it->second.made >= kSessionMs ? s.sessions.erase(it) : std::next(it);
}

// The key a session is held by.
std::string tokenHash(const std::string& token) {
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(token);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

// The sessions' file: a line of each session's token hash and the wall time it was made.
std::string sessionsText(const std::map<std::string, Session>& sessions) {
    std::string text;
    for (const auto& [hash, session] : sessions) text += hash + " " + std::to_string(session.wallMade) + "\n";
    return text;
}

// Writes the sessions held now, so that a restart keeps them. A session that could not be
// written stays in force until the service ends: losing it then costs a login, not access.
void saveSessions() {
    auto& s = state();
    std::lock_guard<std::mutex> saving(s.savingSessions);
    std::string path, text;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        dropExpiredSessionsLocked(s, nowLocked(s));
        path = s.sessionsPath;
        text = sessionsText(s.sessions);
    }
    if (path.empty()) return;
    const AtomicFile::WriteResult written = AtomicFile::write(path, path + ".tmp", text, 0600);
    if (written.status != AtomicFile::WriteStatus::Ok)
        log().warning("login sessions not kept for a restart: " + written.error);
}

// The sessions of `text` still young enough, aged by the wall clock since they were made.
// Caller holds the mutex.
void restoreSessionsLocked(State& s, const std::string& text) {
    const int64_t now = nowLocked(s);
    const int64_t wallNow = s.clock->wallMs();
    std::size_t unreadable = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto space = line.find(' ');
        const std::string hash = line.substr(0, space);
        char* stop = nullptr;
        errno = 0;
        const long long wallMade = space == std::string::npos ? 0 : std::strtoll(line.c_str() + space + 1, &stop, 10);
        const bool valid = hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos &&
                           stop && *stop == '\0' && errno == 0 && wallMade > 0;
        if (!valid) {
            ++unreadable;
            continue;
        }
        // A wall clock set back since counts as no time passed.
        const int64_t age = std::max<int64_t>(0, wallNow - wallMade);
        if (age >= kSessionMs || s.sessions.size() >= kMaxSessions) continue;
        s.sessions[hash] = {now - age, wallMade};
    }
    if (unreadable > 0)
        log().warning(std::to_string(unreadable) + " unreadable line(s) in " + s.sessionsPath + " -- those logins are not kept");
}

// A new token, not yet a session.
std::string newToken() {
    const std::string first = randomHex();
    const std::string second = randomHex();
    if (first.empty() || second.empty()) return {};
    return first + second;
}

// Caller holds the mutex. True when a live session was dropped to make room.
bool addSessionLocked(State& s, const std::string& token, int64_t now) {
    dropExpiredSessionsLocked(s, now);
    bool dropped = false;
    while (s.sessions.size() >= kMaxSessions) {
        s.sessions.erase(std::min_element(s.sessions.begin(), s.sessions.end(),
                                          [](const auto& a, const auto& b) { return a.second.made < b.second.made; }));
        dropped = true;
    }
    s.sessions[tokenHash(token)] = {now, s.clock->wallMs()};
    return dropped;
}

// The caller holds a DerivationSlot.
bool matchesRecord(const std::string& record, const std::string& password) {
    const ParsedRecord parsed = parseRecord(record);
    if (!parsed.valid) return false;
    std::string derived;
    try {
        derived = pbkdf2Hex(password, parsed.salt, parsed.iterations);
    } catch (const Poco::Exception& e) {
        log().warning("password check failed: " + e.displayText());
        return false;
    }
    return sameSecret(derived, parsed.hash);
}

// One login attempt; with `withSession`, an accepted one also gets its session.
Login attempt(const std::string& address, const std::string& password, bool withSession, Clock::Micros patience,
              Clock::Micros deadline, Clock::Micros arrived) {
    auto& s = state();
    std::string record;
    Clock::Micros now;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        record = s.record;
        now = s.clock->now();
    }
    if (!s.guesses.begin(address, now)) {
        // Asking on while paused still counts against the address's turns.
        auto& slots = derivationSlots();
        std::lock_guard<std::mutex> lock(slots.mutex);
        slots.turns.count(address, now);
        return {LoginCheck::Paused, {}};
    }
    DerivationSlot slot(address, patience, deadline, arrived);
    if (!slot.taken()) {
        s.guesses.unchecked(address);
        return {LoginCheck::Busy, {}};
    }
    const bool right = matchesRecord(record, password);
    {
        auto& slots = derivationSlots();
        std::lock_guard<std::mutex> lock(slots.mutex);
        slots.turns.checked(address, right);
    }
    if (!right) {
        switch (s.guesses.wrong(address)) {
            case GuessPause::Started::Address:
                log().warning(std::to_string(kWrongPasswordsBeforePause) + " wrong UI passwords from " + address +
                              " -- its logins are refused for " + std::to_string(kPauseMs / 1000) + " s");
                break;
            case GuessPause::Started::Crowd:
                log().warning("too many wrong UI passwords from more addresses than are counted one by one, the last from " +
                              address + " -- their logins are refused for " + std::to_string(kPauseMs / 1000) + " s");
                break;
            case GuessPause::Started::None:
                break;
        }
        return {LoginCheck::Refused, {}};
    }
    s.guesses.right(address);
    if (!withSession) return {LoginCheck::Accepted, {}};
    const std::string token = newToken();
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Checked against a password that has changed since: no session outlives the change.
        if (s.record != record) return {LoginCheck::Refused, {}};
        if (!token.empty()) dropped = addSessionLocked(s, token, nowLocked(s));
    }
    if (!token.empty()) saveSessions();
    if (dropped) tellSessionsEnded();
    return {LoginCheck::Accepted, token};
}

}  // namespace

DerivationSlot::DerivationSlot(const std::string& address, Clock::Micros patience, Clock::Micros deadline,
                               Clock::Micros arrived) {
    Clock& clock = currentClock();
    auto& slots = derivationSlots();
    std::unique_lock<std::mutex> lock(slots.mutex);
    const FairTurns::Asked asked = slots.turns.ask(address, clock.now(), patience != Clock::kNoDeadline, arrived);
    FairTurns::Turn turn = asked.turn;
    if (turn == FairTurns::Turn::Waiting) {
        // It may have taken the place of another waiter, which must hear so at once.
        slots.turned.notify_all();
        const auto told = [&] {
            if (turn == FairTurns::Turn::Waiting) turn = slots.turns.turn(asked.ticket);
            return turn != FairTurns::Turn::Waiting;
        };
        if (patience == Clock::kNoDeadline) {
            slots.turned.wait(lock, told);
        } else if (!clock.waitUntil(lock, slots.turned, patience, told)) {
            // Its turn comes with the derivations under way: giving up now would waste its place.
            const auto toldOrPassed = [&] { return told() || !slots.turns.soon(asked.ticket, clock.now()); };
            if (deadline == Clock::kNoDeadline)
                slots.turned.wait(lock, toldOrPassed);
            else
                clock.waitUntil(lock, slots.turned, deadline, toldOrPassed);
        }
        if (turn == FairTurns::Turn::Waiting) turn = slots.turns.leave(asked.ticket);
    }
    held = turn == FairTurns::Turn::Granted;
}

DerivationSlot::~DerivationSlot() {
    if (!held) return;
    auto& slots = derivationSlots();
    {
        std::lock_guard<std::mutex> lock(slots.mutex);
        slots.turns.release(currentClock().now());
    }
    slots.turned.notify_all();
}

void setClock(Clock& clock) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clock = &clock;
}

Clock& clock() { return currentClock(); }

std::optional<Clock::Micros> sessionEnd(const std::string& token) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.sessions.find(tokenHash(token));
    if (it == s.sessions.end()) return std::nullopt;
    return std::chrono::duration_cast<Clock::Micros>(std::chrono::milliseconds(it->second.made + kSessionMs));
}

std::shared_ptr<void> watchSessionEnds(std::function<void()> ended) {
    auto fn = std::make_shared<std::function<void()>>(std::move(ended));
    auto& w = sessionWatchers();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.list.push_back(fn);
    return fn;
}

// The record at `path`, the sessions kept beside it while a password is set, and no guesses.
// True when a sessions' file was there.
static bool reset(const std::string& path) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = path;
    s.sessionsPath = path.empty() ? std::string() : Poco::Path(path).setFileName(kSessionsFile).toString();
    s.record.clear();
    s.sessions.clear();
    s.guesses.clear();
    const AtomicFile::ReadResult read = AtomicFile::read(path);
    if (read.status == AtomicFile::ReadStatus::Failed) {
        log().warning("reading password file failed: " + read.error);
    } else if (read.status == AtomicFile::ReadStatus::Ok) {
        std::string content = read.text;
        while (!content.empty() && (content.back() == ' ' || content.back() == '\t' || content.back() == '\n' ||
                                    content.back() == '\r'))
            content.pop_back();
        if (parseRecord(content).valid)
            s.record = content;
        else if (!content.empty())
            log().warning("ui_password.dat is malformed -- ignoring it, login stays disabled");
    }
    bool keptFile = false;
    if (!s.sessionsPath.empty()) {
        const AtomicFile::ReadResult kept = AtomicFile::read(s.sessionsPath);
        keptFile = kept.status != AtomicFile::ReadStatus::Missing;
        if (kept.status == AtomicFile::ReadStatus::Failed)
            log().warning("reading login sessions failed: " + kept.error);
        else if (kept.status == AtomicFile::ReadStatus::Ok && !s.record.empty())
            restoreSessionsLocked(s, kept.text);
    }
    if (!s.record.empty())
        log().information("UI password is set -- remote access requires login (loopback stays exempt)");
    else
        log().information("No UI password set -- only this machine may use the HTTP API");
    return keptFile;
}

void load(const std::string& path) {
    // What was restored is written back: sessions aged out or beyond the bound are gone.
    if (reset(path)) saveSessions();
    tellSessionsEnded();
}

bool passwordSet() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.record.empty();
}

bool setPassword(const std::string& password) {
    auto& s = state();
    std::string record;
    if (!password.empty()) {
        const std::string salt = randomHex();
        if (salt.empty()) return false;
        try {
            DerivationSlot slot;
            record = "pbkdf2$" + std::to_string(kIterations) + "$" + salt + "$" + pbkdf2Hex(password, salt, kIterations);
        } catch (const Poco::Exception& e) {
            log().error("password derivation failed: " + e.displayText());
            return false;
        }
    }
    std::lock_guard<std::mutex> change(s.changing);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        path = s.path;
    }
    // In effect once stored, not before: a change that could not be written leaves the
    // old password and every session. Written outside the state's lock: the accepting
    // thread reads sessions under it.
    if (!writeRecord(path, record)) return false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.record = record;
        s.sessions.clear();
    }
    saveSessions();
    tellSessionsEnded();
    log().information(record.empty() ? "UI password cleared -- login disabled"
                                     : "UI password set -- remote access now requires login");
    return true;
}

bool checkPassword(const std::string& password) {
    std::string record;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        record = s.record;
    }
    DerivationSlot slot;
    return matchesRecord(record, password);
}

std::string pausedText() {
    return "too many wrong passwords: logins are paused for " + std::to_string(kPauseMs / 1000) + " s";
}

LoginCheck checkLogin(const std::string& address, const std::string& password) {
    return attempt(address, password, false, Clock::kNoDeadline, Clock::kNoDeadline, Clock::kNoDeadline).check;
}

Login login(const std::string& address, const std::string& password, Clock::Micros deadline, Clock::Micros arrived) {
    const Clock::Micros waitEnd = currentClock().now() + std::chrono::milliseconds(kDerivationWaitMs);
    return attempt(address, password, true, std::min(deadline, waitEnd), deadline, arrived);
}

void answeredBusy(const std::string& address) {
    const Clock::Micros now = currentClock().now();
    auto& slots = derivationSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    slots.turns.answeredBusy(address, now);
}

std::string createSession() {
    const std::string token = newToken();
    if (token.empty()) return {};
    auto& s = state();
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        dropped = addSessionLocked(s, token, nowLocked(s));
    }
    saveSessions();
    if (dropped) tellSessionsEnded();
    return token;
}

void dropSession(const std::string& token) {
    if (token.empty()) return;
    auto& s = state();
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        dropped = s.sessions.erase(tokenHash(token)) > 0;
    }
    if (dropped) saveSessions();
    if (dropped) tellSessionsEnded();
}

std::string sessionCookie(const Poco::Net::HTTPRequest& request) {
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        return cookies.get(kCookieName, "");
    } catch (...) {
        return {};
    }
}

bool requestHasValidSession(const Poco::Net::HTTPServerRequest& request) { return sessionValid(sessionCookie(request)); }

bool sessionValid(const std::string& token) {
    if (token.empty()) return false;
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.sessions.find(tokenHash(token));
    if (it == s.sessions.end()) return false;
    if (nowLocked(s) - it->second.made >= kSessionMs) {
        s.sessions.erase(it);
        return false;
    }
    return true;
}

bool clientIsLocal(const Poco::Net::HTTPServerRequest& request) {
    try {
        return request.clientAddress().host().isLoopback();
    } catch (const Poco::Exception& e) {
        log().warning("clientAddress() failed: " + e.displayText());
        return false;
    }
}

bool requestAuthorized(const Poco::Net::HTTPServerRequest& request) {
    if (clientIsLocal(request)) return true;
    if (!passwordSet()) return false;
    return requestHasValidSession(request);
}

bool requestNeedsPassword(const Poco::Net::HTTPServerRequest& request) {
    return !clientIsLocal(request) && !passwordSet();
}

}  // namespace uiauth
