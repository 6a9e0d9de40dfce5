/*
 * Keeps the control API's current token behind a mutex and gives every incoming token one verdict.
 * The address's guess count is consulted before any comparison, so a paused address gets Paused
 * and no comparison runs. A right token is reported to the counter as right. A wrong one is
 * reported as wrong, and only the guess that starts a pause, for that address or for the crowd of
 * addresses not counted one by one, logs a warning.
 */
#include "control/ControlTokens.h"

#include "core/SecretCompare.h"

#include <Poco/Logger.h>

ControlTokens::ControlTokens(std::string token_, Clock& clock_, Poco::Logger& logger_)
    : clock(clock_),
      logger(logger_),
      token(std::move(token_)),
      guesses(ControlSession::kMaxWrongTokens, std::chrono::seconds(ControlSession::kTokenPauseSeconds)) {}

std::string ControlTokens::current() const {
    std::lock_guard<std::mutex> guard(mutex);
    return token;
}

void ControlTokens::set(const std::string& token_) {
    std::lock_guard<std::mutex> guard(mutex);
    token = token_;
}

ControlSession::TokenVerdict ControlTokens::check(const std::string& address, const std::string& given,
                                                  const std::string& expected) {
    // begin() is false while the address is paused: sameSecret is never reached, so the reply
    // carries nothing about the token's value.
    if (!guesses.begin(address, clock.now())) return ControlSession::TokenVerdict::Paused;
    if (sameSecret(given, expected)) {
        guesses.right(address);
        return ControlSession::TokenVerdict::Right;
    }
    const std::string pause = std::to_string(ControlSession::kTokenPauseSeconds) + " s";
    // Guesses that come in while a pause runs return Paused at begin() above, so each pause is
    // logged once here, not once per refused token.
    switch (guesses.wrong(address)) {
        case GuessPause::Started::Address:
            logger.warning("control-api: " + std::to_string(guesses.wrongBeforePause()) + " wrong tokens from " +
                           address + " -- its tokens are refused for " + pause);
            break;
        case GuessPause::Started::Crowd:
            logger.warning("control-api: too many wrong tokens from more addresses than are counted one by one, the "
                           "last from " + address + " -- their tokens are refused for " + pause);
            break;
        case GuessPause::Started::None:
            break;
    }
    return ControlSession::TokenVerdict::Wrong;
}
