/*
 * Reads a JSON fader level as dB; empty, boolean, non-numeric, unconvertible or unusable values
 * give nothing.
 */
#include "console/FaderLevels.h"

#include <Poco/Exception.h>

namespace FaderLevels {

std::optional<double> fromJson(const Poco::Dynamic::Var& value) {
    // Booleans are turned away first, since they would otherwise convert to a number.
    if (value.isEmpty() || value.isBoolean() || !(value.isNumeric() || value.isString())) return std::nullopt;
    try {
        const double db = value.convert<double>();
        if (isUsable(db)) return db;
    } catch (const Poco::Exception&) {
    }
    return std::nullopt;
}

}  // namespace FaderLevels
