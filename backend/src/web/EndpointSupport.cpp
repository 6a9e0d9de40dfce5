/*
 * Reads and checks values from request JSON bodies and URIs for the web endpoint handlers. Lenient
 * readers fall back to a default, required readers throw Poco exceptions, and strict readers give
 * nullopt for a value of the wrong JSON type. Fields keeps only the first refusal across its
 * checks, so a caller reads every field and then tests refusal() once before storing anything.
 * readBody and sendNotSaved write the error answer themselves, so the caller only returns.
 */
#include "web/EndpointSupport.h"

#include "core/AtomicFile.h"
#include "core/JsonAnswer.h"
#include "core/TextLimits.h"
#include "stores/SettingsStore.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

Poco::JSON::Object::Ptr readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                 const char* loggerName, const char* prefix) {
    // Any parse failure, whether a Poco or a std exception, ends in the same 400 answer; a caller
    // given null must return without answering again.
    try {
        return parseBody(request);
    } catch (const std::exception& e) {
        Poco::Logger::get(loggerName).warning(prefix + errorText(e));
    }
    sendJsonError(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    return nullptr;
}

std::string textMember(const Poco::JSON::Object& body, const std::string& key) {
    return body.optValue<std::string>(key, "");
}

int intMember(const Poco::JSON::Object& body, const std::string& key, int def) { return body.optValue<int>(key, def); }

bool boolMember(const Poco::JSON::Object& body, const std::string& key, bool def) {
    return body.optValue<bool>(key, def);
}

bool hasValue(const Poco::JSON::Object& body, const std::string& key) { return body.has(key) && !body.isNull(key); }

std::optional<int> strictInt(const Poco::JSON::Object& body, const std::string& key) {
    if (!body.has(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    // The boolean test keeps true and false from passing as the integers they could convert to.
    if (!value.isInteger() || value.isBoolean()) return std::nullopt;
    try {
        // Conversion throws when the integer does not fit an int, so 3000000000 gives nullopt.
        return value.convert<int>();
    } catch (const Poco::Exception&) {
        return std::nullopt;  // out of range
    }
}

// Conversion is Poco's own, so here the text "12" is accepted as 12, unlike in strictInt.
int requiredInt(const Poco::JSON::Object& body, const std::string& key) { return body.get(key).convert<int>(); }

std::string requiredText(const Poco::JSON::Object& body, const std::string& key) {
    return body.get(key).convert<std::string>();
}

bool requiredBool(const Poco::JSON::Object& body, const std::string& key) { return body.get(key).convert<bool>(); }

std::string errorText(const std::exception& e) {
    // A Poco exception's display text carries more than what() alone.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

std::optional<Poco::URI::QueryParameters> queryParameters(const Poco::Net::HTTPServerRequest& request) {
    try {
        return Poco::URI(request.getURI()).getQueryParameters();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> leadingInt64(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE left by an earlier call would
    // otherwise refuse a good number.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    // end equal to start means no digits were read: "abc" gives nullopt, while "42px" gives 42.
    if (end == start || errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<int> leadingInt(const std::string& text) {
    const auto value = leadingInt64(text);
    // A value can fit 64 bits but not an int: "3000000000" gives nullopt here, not a wrapped
    // number.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> Fields::text(const std::string& key, std::size_t limit, bool name) {
    if (!given(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    if (!value.isString()) {
        refuse(key + " must be a text");
        return std::nullopt;
    }
    std::string text = value.extract<std::string>();
    // Length is checked first; control characters are looked for only when the length passed, so
    // one refusal is ever built here.
    std::string why = tooLongRefusal(key, text, limit);
    if (why.empty() && name) why = controlCharacterRefusal(key, text);
    if (!why.empty()) {
        refuse(why);
        return std::nullopt;
    }
    return text;
}

std::optional<bool> Fields::flag(const std::string& key) {
    if (!given(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    if (!value.isBoolean()) {
        refuse(key + " must be true or false");
        return std::nullopt;
    }
    return value.extract<bool>();
}

std::optional<std::int64_t> Fields::whole(const std::string& key, std::int64_t min, std::int64_t max) {
    if (!given(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    std::optional<std::int64_t> number;
    if (value.isInteger() && !value.isBoolean()) {
        try {
            number = value.convert<std::int64_t>();
        } catch (const Poco::Exception&) {
        }
    }
    // A failed conversion and an out-of-range number get the same refusal: with min 1 and max 10,
    // the value 12 gives "n must be a whole number from 1 to 10".
    if (!number || *number < min || *number > max) {
        refuse(key + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> Fields::secret(const std::string& key) {
    if (!given(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    if (!value.isString()) {
        refuse(key + " must be a text");
        return std::nullopt;
    }
    return value.extract<std::string>();
}

std::optional<CoreKind> Fields::coreKind(const std::string& key) {
    const auto given = text(key, text_limit::kKind);
    if (!given) return std::nullopt;
    const auto kind = coreKindOf(*given);
    // The unknown spelling is refused, and the empty kind returned is what the caller sees.
    if (!kind) refuse(coreKindRefusal(key));
    return kind;
}

std::optional<EndpointKind> Fields::endpointKind(const std::string& key) {
    const auto given = text(key, text_limit::kKind);
    // An empty text is treated as no field at all and is not refused.
    if (!given || given->empty()) return std::nullopt;
    const EndpointKind kind = ::endpointKind(*given);
    if (kind == EndpointKind::Other) {
        refuse(key + " must be \"usb\" or \"rtp\"");
        return std::nullopt;
    }
    return kind;
}

std::optional<std::string> Fields::storedCore(const std::string& key, SettingsStore& settings) {
    // Looked up only: a record a file holds under any id can be named.
    auto id = text(key, text_limit::kCoreId, false);
    if (!id) return std::nullopt;
    if (!settings.core(*id)) {
        refuse(key + " names no stored core");
        return std::nullopt;
    }
    return id;
}

void Fields::require(const std::string& key) {
    // This test ignores nullGiven: a null always counts as missing here.
    if (!hasValue(body, key)) refuse(key + " required");
}

void sendNotSaved(Poco::Net::HTTPServerResponse& response, const std::string& what) {
    const std::string cause = AtomicFile::lastFailureCause();
    // The cause is AtomicFile's last failure on this thread; when it is empty, only what is sent.
    sendJsonError(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, cause.empty() ? what : what + ": " + cause);
}
