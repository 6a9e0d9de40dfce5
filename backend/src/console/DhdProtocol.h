#pragma once

#include "console/DhdFader.h"
#include "console/FaderLevels.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The console's JSON control messages: request texts, reply reading, and the fader
// list rules. Pure functions; the client owns the message counter and the locks.
class DhdProtocol {
public:
    static constexpr const char* kFadersPath = "/audio/mixers/0/faders";
    static constexpr const char* kSerialPath = "/general/_hardwareserial";
    static constexpr const char* kUptimePath = "/general/_uptime";
    static constexpr int kDefaultPort = 80;
    static constexpr double kMinLevelDb = FaderLevels::kMinDb;
    static constexpr double kMaxLevelDb = FaderLevels::kMaxDb;
    static constexpr double kMaxPan = 10.0;

    // Reads like std::stoi in base 10: leading blanks and a sign, stops at the first
    // non-digit; nothing when there is no digit or the value does not fit an int.
    static std::optional<int> readInt(const std::string& text);
    // A fader's key: a plain whole number ("7", not "07", "+7" or "7e0") that fits an int.
    static std::optional<int> readFaderKey(const std::string& key);
    // Host name and port of a "host[:port]" text; an unusable port keeps the whole text.
    static std::pair<std::string, int> splitHostPort(const std::string& hostPort);

    static std::string stringify(const Poco::JSON::Object& obj);
    static std::string authRequest(int msgID, const std::string& token);
    static std::string getRequest(int msgID, const std::string& path);
    static std::string subscribeRequest(int msgID, const std::string& path);
    static std::string setDoubleRequest(int msgID, const std::string& path, double value);
    static std::string setBoolRequest(int msgID, const std::string& path, bool value);
    // "/audio/mixers/0/faders/<index><suffix>"
    static std::string faderPath(int index, const std::string& suffix);

    // A parsed object, or null when the text is not a JSON object.
    static Poco::JSON::Object::Ptr parseObject(const std::string& text);
    // Why parseObject read no object from a text: kNotJson or kNotAnObject (the page says them in its words).
    static constexpr const char* kNotJson = "not JSON";
    static constexpr const char* kNotAnObject = "not a JSON object";
    static std::string unreadableCause(const std::string& text);
    static bool isSuccess(const Poco::JSON::Object& reply);

    // The faders object inside a fader-list or update payload; null when there is none.
    static Poco::JSON::Object::Ptr extractFaders(const Poco::JSON::Object::Ptr& payload);
    // Reads the keys present in one fader object into the record.
    static void parseFaderFields(DhdFader& fader, const Poco::JSON::Object::Ptr& obj);
    // A new fader list from a faders object, in ascending index order.
    static std::vector<DhdFader> buildFaderList(const Poco::JSON::Object::Ptr& faders);
    // Patches the first fader of that index; true when the object's "label" changed it.
    static bool patchFader(std::vector<DhdFader>& list, int index, const Poco::JSON::Object::Ptr& obj);

    // Our ping's payload: the connection's tag and the probe's number. Only a pong that
    // echoes it answers that ping; pingNumber() reads the number back, nothing for any
    // other payload (an empty or unasked pong).
    static std::string pingPayload(const std::string& tag, std::uint64_t number);
    static std::optional<std::uint64_t> pingNumber(const std::string& tag, const std::string& payload);

    static bool isUsableLevel(double db);
    // Limited to +-10 and rounded half away from zero.
    static double roundPan(double pan);
};
