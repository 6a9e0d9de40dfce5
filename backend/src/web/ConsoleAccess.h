#pragma once

#include "stores/SettingsStore.h"
#include "web/LiveStreams.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the console streams, commands and the Ember+ bridge share.

// A console command that no live session of the core took.
inline constexpr const char* kCoreOffline = "core offline";

// The stored record of a core; nothing without a settings store or such a core.
std::optional<CoreRecord> storedCore(SettingsStore* settings, const std::string& coreId);

// A level from outside: a number (or a text holding one), finite and within the
// range a console fader can mean; nothing otherwise.
std::optional<double> levelValue(const Poco::Dynamic::Var& value);
// A switch from outside: JSON true or false, nothing else.
std::optional<bool> switchValue(const Poco::Dynamic::Var& value);
// A console fader or channel id from outside: the member "id" as a JSON integer of 0
// or more; nothing for any other value (a text, a fraction, a boolean) or none.
std::optional<int> faderIdValue(const Poco::JSON::Object& body);
// The errors for the three, naming the key.
std::string levelError(const std::string& key);
std::string switchError(const std::string& key);
std::string faderIdError();

// A place among the open streams and bridges for the request's client; without one the
// answer (503 with a JSON error) has been sent.
std::unique_ptr<LiveStreams::Ticket> admitStream(LiveStreams& streams, const Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response);

// Breaks the request's connection both ways, from any thread.
std::function<void()> connectionCutter(Poco::Net::HTTPServerRequest& request);
