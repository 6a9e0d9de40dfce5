#pragma once

// The service's version text, as the start-up line and the console protocol's
// "_firmware_version" show it.
inline constexpr const char* kServiceVersion = "35.0924";
