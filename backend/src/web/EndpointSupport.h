#pragma once

#include "core/CoreKind.h"
#include "core/Endpoint.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// What the endpoint handlers of the web port share beyond the JSON answers:
// reading body members and query numbers.

// The request's body as a JSON object; null after a warning (the prefix and the
// error text) on the named logger and the answer 400 {"error":"invalid body"}.
Poco::JSON::Object::Ptr readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                 const char* loggerName, const char* prefix = "parse: ");

// Lenient members: missing, null or not convertible gives the default.
std::string textMember(const Poco::JSON::Object& body, const std::string& key);
int intMember(const Poco::JSON::Object& body, const std::string& key, int def);
bool boolMember(const Poco::JSON::Object& body, const std::string& key, bool def);

// A member that is present and not null.
bool hasValue(const Poco::JSON::Object& body, const std::string& key);

// A JSON integer that fits an int; nullopt for any other value (text, fraction, bool).
std::optional<int> strictInt(const Poco::JSON::Object& body, const std::string& key);

// Required members: throw a Poco exception when missing or not convertible.
int requiredInt(const Poco::JSON::Object& body, const std::string& key);
std::string requiredText(const Poco::JSON::Object& body, const std::string& key);
bool requiredBool(const Poco::JSON::Object& body, const std::string& key);

// The display text of a caught exception: Poco's, else what().
std::string errorText(const std::exception& e);

// The request's query parameters in order, decoded ("+" reads as a space);
// nullopt when the URI cannot be parsed.
std::optional<Poco::URI::QueryParameters> queryParameters(const Poco::Net::HTTPServerRequest& request);

// A decimal number at the start of text as strtol reads it (leading white space
// and a sign allowed, reading stops at the first non-digit); nullopt when there
// are no digits or the number does not fit.
std::optional<int> leadingInt(const std::string& text);
std::optional<std::int64_t> leadingInt64(const std::string& text);

class SettingsStore;

// One home for checking a request's fields: a field that is given (and not null) must be
// of its type and in its range, or the first such field is the refusal, naming it, and
// the caller stores nothing. With nullGiven, a null is a value of the wrong type (an edit
// that names a field must say what it becomes).
class Fields {
public:
    explicit Fields(const Poco::JSON::Object& body, bool nullGiven = false) : body(body), nullGiven(nullGiven) {}
    // A JSON string of at most limit characters; names (name = true) hold no control characters.
    std::optional<std::string> text(const std::string& key, std::size_t limit, bool name = true);
    // true or false only.
    std::optional<bool> flag(const std::string& key);
    // A JSON integer (not a fraction, text or boolean) from min to max.
    std::optional<std::int64_t> whole(const std::string& key, std::int64_t min, std::int64_t max);
    // A JSON string of any length and content (a password): only for what is never shown or logged.
    std::optional<std::string> secret(const std::string& key);
    // A core's kind, spelled exactly as stored ("dhd" or "ember").
    std::optional<CoreKind> coreKind(const std::string& key);
    // A MIDI endpoint's kind, "usb" or "rtp"; an empty text reads as none given.
    std::optional<EndpointKind> endpointKind(const std::string& key);
    // The id of a core the store holds: a record that points at a core points at one that exists.
    std::optional<std::string> storedCore(const std::string& key, SettingsStore& settings);
    // Refuses "<key> required" when the field is missing or null.
    void require(const std::string& key);
    // Empty while every field read so far was right.
    const std::string& refusal() const { return first; }
    void refuse(const std::string& why) {
        if (first.empty()) first = why;
    }

private:
    bool given(const std::string& key) const { return nullGiven ? body.has(key) : hasValue(body, key); }

    const Poco::JSON::Object& body;
    const bool nullGiven;
    std::string first;
};

// The answer to a settings change that the store could not write (status 500).
inline constexpr const char* kSettingsNotSaved = "settings could not be saved";
// The answer (status 409) to a save based on values that were changed since it was read.
inline constexpr const char* kSettingsChangedElsewhere = "the settings were changed elsewhere";

// Answers 500 to a change that was not stored, with the cause when a write on this
// thread gave one: "settings could not be saved: the data folder is read-only".
void sendNotSaved(Poco::Net::HTTPServerResponse& response, const std::string& what);
