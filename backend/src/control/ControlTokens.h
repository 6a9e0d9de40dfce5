#pragma once

#include "control/ControlSession.h"
#include "core/Clock.h"
#include "core/GuessPause.h"

#include <mutex>
#include <string>

namespace Poco {
class Logger;
}

// The control API's token and the one check of a token that came in, from a handshake
// or an "auth" message: counted against its address's guesses before it is compared,
// so a paused address learns nothing, right or wrong.
class ControlTokens {
public:
    ControlTokens(std::string token, Clock& clock, Poco::Logger& logger);

    std::string current() const;
    void set(const std::string& token);

    // `given` from `address`, compared with `expected` (the token the caller read).
    ControlSession::TokenVerdict check(const std::string& address, const std::string& given,
                                       const std::string& expected);

private:
    Clock& clock;
    Poco::Logger& logger;
    mutable std::mutex mutex;
    std::string token;
    // Across connections: a guesser cannot start afresh by connecting again.
    GuessPause guesses;
};
