#pragma once

#include <optional>
#include <string>
#include <string_view>

// The kind of console a core is reached as: its record's "connMode" (and "type").
// A record is made or changed only with one of these, spelled exactly; what a file
// already holds is read with coreKindOf, so a text naming no kind reaches no client.
enum class CoreKind { Dhd, Ember };

// "dhd" or "ember".
std::string_view coreKindText(CoreKind kind);
// The kind text names, exactly as coreKindText spells it ("DHD" names none).
std::optional<CoreKind> coreKindOf(std::string_view text);
// Whether a stored "connMode" names this kind.
inline bool isCoreKind(std::string_view text, CoreKind kind) { return coreKindOf(text) == kind; }
// "connMode must be \"dhd\" or \"ember\"", for the field that names no kind.
std::string coreKindRefusal(std::string_view field);
