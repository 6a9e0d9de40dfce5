#pragma once

#include <exception>
#include <string>

// Why a console connection failed, in the few words the web UI names ("connection
// refused", "host not found", "timed out", "login refused", "connection lost", "no answer"); any
// other failure is its own text.
namespace ConnectionCause {

inline const std::string kRefused = "connection refused";
inline const std::string kHostNotFound = "host not found";
inline const std::string kTimedOut = "timed out";
inline const std::string kLoginRefused = "login refused";
inline const std::string kLost = "connection lost";
inline const std::string kNoAnswer = "no answer";

std::string of(const std::exception& failure);

}  // namespace ConnectionCause
