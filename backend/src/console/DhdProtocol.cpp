/*
 * Pure helpers for the console's JSON control protocol: building request texts, reading replies,
 * and turning fader objects into DhdFader records. Every request goes through requestText, which
 * sets method, msgID, one key and an optional payload, then writes compact JSON. Replies are
 * parsed by parseObject after UTF-8 repair and read through tryKey and tryConvert, which leave a
 * field untouched when its key is missing or will not convert. Because of that, parseFaderFields
 * can build a new record in buildFaderList or patch an existing one in patchFader from a partial
 * update. The ping helpers tag a probe number and read it back from a pong.
 */
#include "console/DhdProtocol.h"

#include "stores/StoreDocument.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <sstream>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// Only a JSON object matches; arrays, strings and numbers do not.
bool isObject(const Poco::Dynamic::Var& v) { return v.type() == typeid(Object::Ptr); }

// A conversion that fails (or yields a non-finite number) leaves the target alone.
template <typename T>
bool tryConvert(const Poco::Dynamic::Var& v, T& out) {
    // The value is converted into a local first, so the target is assigned only after the
    // conversion succeeded and, for floating types, gave a finite number.
    try {
        T value = v.convert<T>();
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(value)) return false;
        }
        out = value;
        return true;
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

template <typename T>
bool tryKey(const Object& obj, const char* key, T& out) {
    // A missing key returns false and leaves the target as it was.
    if (!obj.has(key)) return false;
    return tryConvert(obj.get(key), out);
}

std::string requestText(int msgID, const char* method, const char* key, const Poco::Dynamic::Var& value,
                        const Poco::Dynamic::Var* payload = nullptr) {
    Object obj;
    obj.set("method", std::string(method));
    obj.set("msgID", msgID);
    obj.set(key, value);
    if (payload) obj.set("payload", *payload);
    return DhdProtocol::stringify(obj);
}

}  // namespace

// errno is cleared so an earlier ERANGE is not mistaken for this call's. Examples: "80abc" gives
// 80, "abc" gives nothing, and "99999999999" gives nothing because it is out of range.
std::optional<int> DhdProtocol::readInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> DhdProtocol::readFaderKey(const std::string& key) {
    // Ten digits keep the loop within long long; a leading zero is refused except for "0" itself.
    // "2147483648" passes the loop but fails the INT_MAX check.
    if (key.empty() || key.size() > 10 || (key[0] == '0' && key.size() > 1)) return std::nullopt;
    long long value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::pair<std::string, int> DhdProtocol::splitHostPort(const std::string& hostPort) {
    // The last colon is used: "desk:8080" gives ("desk", 8080), "desk" gives ("desk", 80), and
    // "desk:abc" or "desk:0" gives ("desk:abc", 80) or ("desk:0", 80).
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return {hostPort, kDefaultPort};
    auto port = readInt(hostPort.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return {hostPort, kDefaultPort};
    return {hostPort.substr(0, colon), *port};
}

std::string DhdProtocol::stringify(const Object& obj) {
    std::ostringstream out;
    // With indent 0 the text is written on one line, which is what the event lines and requests
    // need.
    obj.stringify(out, 0, -1);
    return out.str();
}

std::string DhdProtocol::authRequest(int msgID, const std::string& token) {
    return requestText(msgID, "auth", "token", token);
}

std::string DhdProtocol::getRequest(int msgID, const std::string& path) {
    return requestText(msgID, "get", "path", path);
}

std::string DhdProtocol::subscribeRequest(int msgID, const std::string& path) {
    return requestText(msgID, "subscribe", "path", path);
}

std::string DhdProtocol::setDoubleRequest(int msgID, const std::string& path, double value) {
    // Passing the value as a Var writes it as a JSON number or boolean, not a string.
    Poco::Dynamic::Var payload(value);
    return requestText(msgID, "set", "path", path, &payload);
}

std::string DhdProtocol::setBoolRequest(int msgID, const std::string& path, bool value) {
    Poco::Dynamic::Var payload(value);
    return requestText(msgID, "set", "path", path, &payload);
}

// For example, faderPath(3, "/fader") gives "/audio/mixers/0/faders/3/fader".
std::string DhdProtocol::faderPath(int index, const std::string& suffix) {
    return std::string(kFadersPath) + "/" + std::to_string(index) + suffix;
}

Object::Ptr DhdProtocol::parseObject(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        // Text from a console is repaired, never a reason to drop its message.
        Poco::Dynamic::Var result = parser.parse(StoreDocument::repairUtf8(text));
        if (isObject(result)) return result.extract<Object::Ptr>();
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Parses again only to tell the two cases apart: any text that parses gives kNotAnObject, and one
// that does not gives kNotJson.
std::string DhdProtocol::unreadableCause(const std::string& text) {
    try {
        Poco::JSON::Parser().parse(StoreDocument::repairUtf8(text));
        return kNotAnObject;
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
    return kNotJson;
}

// Accepted as success: true, the strings "1", "true" or "True", or any nonzero number. "false",
// "yes" and a missing key count as failure.
bool DhdProtocol::isSuccess(const Object& reply) {
    if (!reply.has("success")) return false;
    const Poco::Dynamic::Var& v = reply.get("success");
    try {
        if (v.isBoolean()) return v.extract<bool>();
        if (v.isString()) {
            const auto& s = v.extract<std::string>();
            return s == "1" || s == "true" || s == "True";
        }
        if (v.isNumeric()) return v.convert<double>() != 0.0;
    } catch (const Poco::Exception&) {
    }
    return false;
}

// Looks first for audio.mixers."0".faders. Only when there is no mixer "0" does it take the first
// mixer in the object's iteration order.
Object::Ptr DhdProtocol::extractFaders(const Object::Ptr& payload) {
    if (!payload) return nullptr;
    if (auto audio = payload->getObject("audio")) {
        if (auto mixers = audio->getObject("mixers")) {
            if (auto mixer0 = mixers->getObject("0")) {
                if (auto faders = mixer0->getObject("faders")) return faders;
            } else if (mixers->size() > 0) {
                const auto& first = *mixers->begin();
                if (isObject(first.second)) {
                    if (auto faders = first.second.extract<Object::Ptr>()->getObject("faders")) return faders;
                }
            }
        }
    }
    // Otherwise the payload is itself taken as a faders object when any key starting with a digit
    // maps to an object, as in an update like {"3":{"fader":-10}}.
    for (const auto& [key, value] : *payload) {
        if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0])) && isObject(value)) return payload;
    }
    return nullptr;
}

void DhdProtocol::parseFaderFields(DhdFader& f, const Object::Ptr& obj) {
    if (!obj) return;
    const Object& o = *obj;
    // The label falls back to _defaultlabel only when it is still empty after reading "label".
    tryKey(o, "label", f.label);
    if (f.label.empty()) tryKey(o, "_defaultlabel", f.label);
    f.label = StoreDocument::repairUtf8(f.label);
    tryKey(o, "fader", f.fader);
    tryKey(o, "on", f.on);
    // A has* flag is set when its key is present, even if its value will not convert, and nothing
    // here clears it.
    if (o.has("pfl1")) f.hasPfl1 = true;
    tryKey(o, "pfl1", f.pfl1);
    tryKey(o, "pfl2", f.pfl2);
    if (o.has("mute")) f.hasMute = true;
    tryKey(o, "mute", f.mute);
    if (o.has("solo")) f.hasSolo = true;
    tryKey(o, "solo", f.solo);
    tryKey(o, "sel", f.sel);
    if (o.has("record")) f.hasRecord = true;
    tryKey(o, "record", f.record);
    tryKey(o, "offair", f.offair);

    // The colour needs at least three entries. Reading stops at the first one that will not
    // convert: [255,"x",0] sets only r.
    if (auto colour = o.getArray("_colour"); colour && colour->size() >= 3) {
        int* parts[] = {&f.r, &f.g, &f.b};
        for (unsigned i = 0; i < 3; ++i) {
            if (!tryConvert(colour->get(i), *parts[i])) break;
        }
    }
    if (auto params = o.getObject("params")) {
        if (auto panbal = params->getObject("panbal")) {
            double pan = 0.0;
            // Limited to +-10, so 14 becomes 10; a missing or unreadable value keeps the old pan.
            if (tryKey(*panbal, "panbal", pan)) f.pan = std::clamp(pan, -kMaxPan, kMaxPan);
        }
    }
    if (auto meter = o.getObject("meter")) {
        // Meters are replaced as a whole only by a non-empty _input array. Unreadable entries
        // become kNoMeterDb, so every value keeps its position.
        if (auto input = meter->getArray("_input"); input && input->size() > 0) {
            f.meters.clear();
            for (unsigned i = 0; i < input->size(); ++i) {
                double level = DhdFader::kNoMeterDb;
                tryConvert(input->get(i), level);
                f.meters.push_back(level);
            }
        }
    }
}

std::vector<DhdFader> DhdProtocol::buildFaderList(const Object::Ptr& faders) {
    std::vector<DhdFader> list;
    if (!faders) return list;
    for (const auto& [key, value] : *faders) {
        // Keys such as "_count", "07" or "-1" are skipped.
        auto index = readFaderKey(key);
        if (!index || !isObject(value)) continue;
        DhdFader f;
        f.index = *index;
        parseFaderFields(f, value.extract<Object::Ptr>());
        list.push_back(std::move(f));
    }
    // The object's key order need not be numeric (for example "10" before "2"), so the list is
    // sorted by index.
    std::stable_sort(list.begin(), list.end(), [](const DhdFader& a, const DhdFader& b) { return a.index < b.index; });
    return list;
}

bool DhdProtocol::patchFader(std::vector<DhdFader>& list, int index, const Object::Ptr& obj) {
    auto it = std::find_if(list.begin(), list.end(), [index](const DhdFader& f) { return f.index == index; });
    if (it == list.end()) return false;
    const std::string before = it->label;
    parseFaderFields(*it, obj);
    // Only a present "label" key counts. A change made through _defaultlabel alone returns false,
    // and a missing fader returns false without any change.
    return obj && obj->has("label") && it->label != before;
}

bool DhdProtocol::isUsableLevel(double db) {
    return FaderLevels::isUsable(db);
}

// Examples: 3.5 becomes 4, -2.5 becomes -3, and 12.4 becomes 10.
double DhdProtocol::roundPan(double pan) { return std::round(std::clamp(pan, -kMaxPan, kMaxPan)); }

// For example, tag "c1" and number 7 give "c1-7".
std::string DhdProtocol::pingPayload(const std::string& tag, std::uint64_t number) {
    return tag + "-" + std::to_string(number);
}

std::optional<std::uint64_t> DhdProtocol::pingNumber(const std::string& tag, const std::string& payload) {
    const std::string head = tag + "-";
    // At least one character must follow the tag and dash, so "c1-" is refused, and a different
    // tag such as "c2-7" is refused for tag "c1".
    if (payload.size() <= head.size() || payload.compare(0, head.size(), head) != 0) return std::nullopt;
    std::uint64_t number = 0;
    for (std::size_t i = head.size(); i < payload.size(); ++i) {
        const char c = payload[i];
        // Refuses before number * 10 + 9 could go past UINT64_MAX, so the value never wraps.
        if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10) return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}
