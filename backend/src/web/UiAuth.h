#pragma once

#include "core/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Poco::Net {
class HTTPRequest;
class HTTPServerRequest;
}

// The UI password and the login sessions: one module-wide state behind one mutex.
// The mutex is never held during a password derivation, while the password file is
// written, or while another lock is taken.
namespace uiauth {

inline constexpr int kIterations = 200000;
inline constexpr const char* kCookieName = "midi_session";
// Beside the password file: the sessions' token hashes and when they were made, so a
// restart keeps them (0600; no token in it lets anyone in).
inline constexpr const char* kSessionsFile = "ui_sessions.dat";
// Sessions live as long as the browser keeps their cookie.
inline constexpr int kSessionSeconds = 604800;
inline constexpr std::size_t kMaxSessions = 256;
// After this many wrong passwords in a row, an address's logins are refused
// unchecked until kPauseMs after its last wrong one.
inline constexpr int kWrongPasswordsBeforePause = 5;
inline constexpr int64_t kPauseMs = 30000;
// The answer to a login while its address is paused, naming the pause.
std::string pausedText();
inline constexpr int kMaxDerivations = 2;
// A login waits at most this long (and never past its request's deadline) for a
// derivation slot, unless its turn comes with the derivations under way: a crowd of
// logins holds no thread for longer.
inline constexpr int64_t kDerivationWaitMs = 1000;
// Logins waiting for a derivation at once, one per address: beyond them an address
// that has asked more than they have is answered busy at once (FairTurns).
inline constexpr std::size_t kDerivationRoom = 8;
// How fast an address's count of logins asked is forgotten: it halves in this time.
inline constexpr int64_t kLoginCountHalfLifeMs = 10000;

// The monotonic clock that ages sessions and pauses; Clock::system() until set.
// The clock must outlive its use here.
void setClock(Clock& clock);
Clock& clock();

// Keeps the path and reads the password record from it, with the sessions kept beside
// it (those still young enough, while a password is set) and no wrong passwords counted
// yet; never throws.
void load(const std::string& path);
// True when a password record is held.
bool passwordSet();
// The empty text clears the password. Drops every session and persists; true when
// persisted. The new record is in force in memory even when persisting failed.
bool setPassword(const std::string& password);
// True when the password matches the held record.
bool checkPassword(const std::string& password);

// Busy: no derivation slot came in time; nothing was computed, and the attempt does not
// count as a guess.
enum class LoginCheck { Accepted, Refused, Paused, Busy };
// checkPassword for a caller at this address, unless the address is paused after
// too many wrong passwords (Paused: nothing was computed). Each attempt counts
// before it is computed, so parallel ones cannot outrun the pause.
LoginCheck checkLogin(const std::string& address, const std::string& password);

struct Login {
    LoginCheck check = LoginCheck::Refused;
    // Accepted: the new session; empty when no randomness could be had.
    std::string token;
};
// checkLogin and, when accepted, a new session, made only while the password it
// checked is still the one held: a login that races a password change never
// yields a session that outlives the change (it is Refused instead). The wait for a
// derivation ends at `deadline` or after kDerivationWaitMs, whichever comes first,
// unless its turn comes with the derivations under way: then it waits on until `deadline`.
// `arrived`: when its request reached the door, on clock() (now when not known), from
// which a try after "busy" is counted.
Login login(const std::string& address, const std::string& password, Clock::Micros deadline = Clock::kNoDeadline,
            Clock::Micros arrived = Clock::kNoDeadline);

// The busy answer to a login from `address` has gone out: a try after it counts from now.
void answeredBusy(const std::string& address);

// A new session token (64 hex digits), or the empty text when no randomness could
// be had. The oldest session goes when there would be more than kMaxSessions.
std::string createSession();
void dropSession(const std::string& token);

// When the session of `token` ends by its age, on clock(); nothing when it is not held.
std::optional<Clock::Micros> sessionEnd(const std::string& token);
// Runs `ended` whenever sessions end before their age: a logout, a password set, changed
// or cleared, the oldest dropped for a new one, a load. It runs on the thread that ended
// them, after they are gone and with no lock of this module held. Until the handle is dropped.
std::shared_ptr<void> watchSessionEnds(std::function<void()> ended);

// The request's "midi_session" cookie, or the empty text.
std::string sessionCookie(const Poco::Net::HTTPRequest& request);
// True for the token of a session still held.
bool sessionValid(const std::string& token);
bool requestHasValidSession(const Poco::Net::HTTPServerRequest& request);
// Only the TCP peer address counts: a loopback address is local.
bool clientIsLocal(const Poco::Net::HTTPServerRequest& request);
// Local callers always; others with a password set and a valid session.
bool requestAuthorized(const Poco::Net::HTTPServerRequest& request);
// A caller that is not local while no password is set.
bool requestNeedsPassword(const Poco::Net::HTTPServerRequest& request);

// One of the kMaxDerivations password derivations allowed at once; waits for its
// turn (on the module's clock). Every derivation runs inside one.
// Turns go by FairTurns: an address that has asked least goes first. A login's slot,
// asked by `address` with a `patience`, may be refused at once (its address waits
// already, or the room is full of addresses that asked less), and past its patience
// waits on only while its turn comes with the derivations under way, until `deadline`; one without a patience (a
// password change, a check) waits for its turn however long. `arrived` as for login().
class DerivationSlot {
public:
    explicit DerivationSlot(Clock::Micros patience = Clock::kNoDeadline) : DerivationSlot({}, patience) {}
    DerivationSlot(const std::string& address, Clock::Micros patience, Clock::Micros deadline = Clock::kNoDeadline,
                   Clock::Micros arrived = Clock::kNoDeadline);
    ~DerivationSlot();
    DerivationSlot(const DerivationSlot&) = delete;
    DerivationSlot& operator=(const DerivationSlot&) = delete;
    // False when the slot was refused, or its patience and deadline ran out first.
    bool taken() const { return held; }

private:
    bool held = false;
};

}  // namespace uiauth
