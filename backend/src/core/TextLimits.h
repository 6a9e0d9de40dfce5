#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// The longest texts the service keeps for its users, in characters (UTF-8 code points).
// Requests over a limit are refused with tooLongRefusal's text; what a file already holds
// loads whatever its length, so nobody loses a setting to a newer limit. The page reads
// the same numbers from web/src/model.js.
namespace text_limit {
inline constexpr std::size_t kCoreId = 64;
inline constexpr std::size_t kCoreLabel = 64;
// A host name of 253 characters with its port.
inline constexpr std::size_t kHost = 259;
inline constexpr std::size_t kToken = 256;
inline constexpr std::size_t kPresetName = 128;
// Surface and route ends are named after devices and RTP peers, whose names the user
// does not choose.
inline constexpr std::size_t kPortName = 256;
inline constexpr std::size_t kKind = 16;
}  // namespace text_limit

// Code points of UTF-8 text; a stray byte counts as one.
std::size_t characterCount(std::string_view text);

// "label may be at most 64 characters" when text is longer than limit characters; empty when it fits.
std::string tooLongRefusal(std::string_view field, std::string_view text, std::size_t limit);

struct LimitedText {
    std::string_view field;
    std::string_view text;
    std::size_t limit;
};
// The refusal of the first text over its limit; empty when all fit.
std::string tooLongRefusal(std::initializer_list<LimitedText> texts);

// "host may not hold control characters" when text holds a byte below 0x20 or DEL; empty when it holds none.
std::string controlCharacterRefusal(std::string_view field, std::string_view text);

// Why a new core id cannot be used: it goes into the page's and the API's addresses, so
// only letters, digits, '.', '_' and '-' (the page's rule), and is not "." or "..". Empty when it can.
std::string coreIdRefusal(std::string_view id);

// Why text is no host a console is reached at: a name or an IPv4 address, or an IPv6 one
// in brackets, each with an optional ":port" (1-65535). Empty when it is one, or empty.
std::string hostRefusal(std::string_view host);
