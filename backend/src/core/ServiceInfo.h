#pragma once

// What names this service to its callers, in one place for every layer.
namespace service {

inline constexpr const char* kVersion = "35.0924";
// The web UI and HTTP API; nothing else of the service may listen on it.
inline constexpr unsigned short kWebPort = 9151;

}  // namespace service
