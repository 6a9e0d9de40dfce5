/*
 * Maps CoreKind to and from its exact lowercase text, and builds the refusal message for a field
 * that names neither.
 */
#include "core/CoreKind.h"

std::string_view coreKindText(CoreKind kind) { return kind == CoreKind::Dhd ? "dhd" : "ember"; }

std::optional<CoreKind> coreKindOf(std::string_view text) {
    for (const CoreKind kind : {CoreKind::Dhd, CoreKind::Ember})
        if (text == coreKindText(kind)) return kind;
    return std::nullopt;
}

std::string coreKindRefusal(std::string_view field) {
    return std::string(field) + " must be \"dhd\" or \"ember\"";
}
