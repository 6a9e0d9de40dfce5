/*
 * Serves the web UI's control-surface endpoints: a JSON snapshot of one surface, setters that
 * share one handleRequest and differ only in apply, raw MCU commands, a device query, and a reinit
 * of every mapped surface. Every surface handler picks its surface with resolveIcon. Setters, MCU
 * commands and the init refuse with 503 before touching a surface that is not connected. In a
 * setter, any exception from parsing or applying the body is logged under the handler's prefix and
 * answered 400 "invalid body". A refusal text returned by apply is answered 400 with that text.
 */
#include "web/IconHandlers.h"

#include "core/JsonAnswer.h"
#include "mapper/BackendMapper.h"
#include "midi/IconControl.h"
#include "surfaces/IconHolderMap.h"
#include "web/EndpointSupport.h"

#include <Poco/Logger.h>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

// The top MIDI data byte; a set top bit (128 and up) marks a status byte.
constexpr int kMaxDataByte = 0x7F;
// A command to a surface that nothing would reach changes nothing, not even the mirror.
constexpr const char* kNotConnected = "not sent: the surface is not connected";

// For example 0 and 127 pass, while -1 and 128 fail.
bool isDataByte(int value) { return value >= 0 && value <= kMaxDataByte; }

// A strip colour component: present, not null and a readable integer, else 0.
// Nullopt for a readable integer that is no MIDI data byte.
std::optional<std::uint8_t> colourComponent(const Poco::JSON::Object& colour, const std::string& key) {
    // A missing component leaves that colour part at 0 rather than refusing, so {"r":5} gives r 5,
    // g 0, b 0.
    if (!hasValue(colour, key)) return 0;
    int value = 0;
    // A value that does not convert, such as a non-numeric string, also reads as 0; only a
    // readable integer out of range, such as 200, gives nullopt, which refuses the whole body.
    try {
        value = colour.get(key).convert<int>();
    } catch (const Poco::Exception&) {
        return 0;
    }
    if (!isDataByte(value)) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// "detected" is true here; ApiIconStateHandler answers detected false itself when there is no
// surface.
Poco::JSON::Object stateAnswer(const IconControl::State& s, bool connected) {
    Poco::JSON::Object answer;
    answer.set("detected", true);
    answer.set("connected", connected);
    answer.set("port", s.port);
    Poco::JSON::Array faders, leds, vpot, touched, meters, colours;
    for (int f : s.faders) faders.add(f);
    // Only lit LEDs are listed, by index: with leds[3] and leds[10] lit, "leds" is
    // [{"btn":3,"on":true},{"btn":10,"on":true}].
    for (std::size_t btn = 0; btn < s.leds.size(); ++btn)
        if (s.leds[btn]) {
            Poco::JSON::Object led;
            led.set("btn", static_cast<int>(btn));
            led.set("on", true);
            leds.add(led);
        }
    // One ring entry per vpotPos element, with the mode taken from vpotMode at the same channel
    // index.
    for (std::size_t ch = 0; ch < s.vpotPos.size(); ++ch) {
        Poco::JSON::Object ring;
        ring.set("ch", static_cast<int>(ch));
        ring.set("pos", static_cast<int>(s.vpotPos[ch]));
        ring.set("mode", static_cast<int>(s.vpotMode[ch]));
        vpot.add(ring);
    }
    for (bool t : s.faderTouched) touched.add(t);
    for (auto m : s.meters) meters.add(static_cast<int>(m));
    for (const auto& c : s.trackColors) {
        Poco::JSON::Object colour;
        colour.set("r", static_cast<int>(c.r));
        colour.set("g", static_cast<int>(c.g));
        colour.set("b", static_cast<int>(c.b));
        colours.add(colour);
    }
    answer.set("faders", faders);
    answer.set("leds", leds);
    answer.set("vpot", vpot);
    answer.set("faderTouched", touched);
    answer.set("meters", meters);
    answer.set("trackColors", colours);
    answer.set("lcdLine0", s.lcdLine0);
    answer.set("lcdLine1", s.lcdLine1);
    answer.set("lcdLine2", s.lcdLine2);
    answer.set("lcdLine3", s.lcdLine3);
    answer.set("timecode", s.timecode);
    answer.set("outputOpen", s.outputOpen);
    return answer;
}

}  // namespace

std::shared_ptr<IconControl> resolveIcon(const AppState& state, const HTTPServerRequest& request) {
    // Null when there is no surface registry or no port is active, so every handler sees "no
    // surface" the same way.
    if (!state.icons) return nullptr;
    const std::vector<int> active = state.icons->activePorts();
    if (active.empty()) return nullptr;
    // The first "port" value that leadingInt can read decides. With ?port=abc&port=2, port 2 is
    // used. A readable port that is not registered makes get return whatever it has for that port,
    // not a fallback.
    if (const auto params = queryParameters(request))
        for (const auto& [name, value] : *params) {
            if (name != "port" || value.empty()) continue;
            // A port named is the choice, registered or not; one that cannot be read is passed over.
            if (const auto port = leadingInt(value)) return state.icons->get(*port);
        }
    // Nothing readable was named, so the first of activePorts is used.
    return state.icons->get(active.front());
}

void ApiIconStateHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    const std::shared_ptr<IconControl> icon = resolveIcon(state, request);
    // No surface is still a 200 answer, with detected false and port -1, so the UI can tell an
    // empty rig from a failure.
    if (!icon) {
        Poco::JSON::Object none;
        none.set("detected", false);
        none.set("port", -1);
        return sendJson(response, HTTPResponse::HTTP_OK, toJson(none));
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJson(stateAnswer(icon->snapshot(), icon->connected())));
}

void ApiIconSetterHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    // The surface and its connection are checked before the body is parsed, so a disconnected
    // surface refuses even a malformed body with 503.
    const std::shared_ptr<IconControl> icon = resolveIcon(state, request);
    if (!icon) return sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
    if (!icon->connected()) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kNotConnected);
    std::string refusal;
    try {
        // parseBody's result is dereferenced directly; a parse failure arrives as an exception
        // caught below.
        refusal = apply(*parseBody(request), *icon);
    } catch (const std::exception& e) {
        Poco::Logger::get("ApiIcon").warning(prefix + errorText(e));
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    }
    if (!refusal.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

std::string ApiIconLedHandler::apply(const Poco::JSON::Object& body, IconControl& icon) {
    // Both members are read before the range check, so a body missing "on" fails as "invalid body"
    // even when btn is in range.
    const int btn = requiredInt(body, "btn");
    const bool on = requiredBool(body, "on");
    // The note goes out as a data byte: anything wider would read as a status byte.
    if (!isDataByte(btn)) return "btn must be 0-127";
    icon.setLed(static_cast<IconControl::Btn>(btn), on);
    return {};
}

std::string ApiIconFaderHandler::apply(const Poco::JSON::Object& body, IconControl& icon) {
    const int ch = requiredInt(body, "ch");
    const int val = requiredInt(body, "val");
    // Channel 8 is the master fader. Any other ch sets that strip's fader and mirrors the value on
    // its V-Pot ring through BackendMapper::vpotPosForMcu, in Wrap mode.
    if (ch == 8) {
        icon.setMasterFader(val);
    } else {
        icon.setFader(ch, val);
        icon.setVPotRing(ch, BackendMapper::vpotPosForMcu(val), IconControl::VPotMode::Wrap);
    }
    return {};
}

std::string ApiIconDisplayHandler::apply(const Poco::JSON::Object& body, IconControl& icon) {
    // Every part of a display body is optional and independent, and one body may carry several. A
    // line outside 0-3 is ignored without a refusal.
    if (body.has("line") && body.has("text")) {
        const int line = requiredInt(body, "line");
        const std::string text = requiredText(body, "text");
        if (line == 0 || line == 1)
            icon.setDisplayLine(line, text);
        else if (line == 2 || line == 3)
            icon.setLowerDisplayLine(line - 2, text);
    }
    using CellSetter = void (IconControl::*)(int, const std::string&);
    // Keys and member-function pointers. A cell is written only when the body also has "ch"; for
    // example, {"ch":2,"name":"Vox","value2":"-3"} sets strip 2's upper name and lower value.
    static const std::pair<const char*, CellSetter> kCells[] = {
        {"name", &IconControl::setChannelName},
        {"value", &IconControl::setChannelValue},
        {"name2", &IconControl::setLowerChannelName},
        {"value2", &IconControl::setLowerChannelValue},
    };
    for (const auto& [key, set] : kCells)
        if (body.has("ch") && body.has(key)) (icon.*set)(requiredInt(body, "ch"), requiredText(body, key));
    if (body.has("timecode")) icon.setTimecode(requiredText(body, "timecode"));
    // Clearing runs after the line, cell and timecode writes, so a body with both text and
    // "clear":true ends blank.
    if (body.has("clear") && requiredBool(body, "clear")) {
        icon.clearDisplay();
        icon.clearLowerDisplay();
    }
    return {};
}

std::string ApiIconMeterHandler::apply(const Poco::JSON::Object& body, IconControl& icon) {
    const int ch = requiredInt(body, "ch");
    const int level = requiredInt(body, "level");
    icon.setMeterLevel(ch, level);
    return {};
}

std::string ApiIconColorHandler::apply(const Poco::JSON::Object& body, IconControl& icon) {
    const Poco::JSON::Array::Ptr list = body.getArray("colors");
    // A missing "colors" array or one without exactly mcu::kStrips entries answers ok and changes
    // nothing.
    if (!list || list->size() != mcu::kStrips) return {};
    // Value-initialised, so a strip whose element is not an object stays 0,0,0.
    std::array<IconControl::TrackColor, mcu::kStrips> colours{};
    for (unsigned i = 0; i < mcu::kStrips; ++i) {
        const Poco::JSON::Object::Ptr element = list->getObject(i);
        if (!element) continue;  // not an object: the strip stays black
        auto& colour = colours[i];
        // Each key is bound to a pointer into this strip's colour, so one loop fills r, g and b.
        for (auto [key, component] :
             {std::pair{"r", &colour.r}, std::pair{"g", &colour.g}, std::pair{"b", &colour.b}}) {
            const auto value = colourComponent(*element, key);
            // The whole body is refused before setTrackColors, so a single out-of-range component,
            // such as strip 2's "g":128, changes no strip at all.
            if (!value) return "colour components must be 0-127";
            *component = *value;
        }
    }
    icon.setTrackColors(colours);
    return {};
}

// Unlike the setters, the body is parsed before the surface is resolved, and only Poco exceptions
// are caught here.
void ApiIconMcuHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    std::string cmd;
    // -1 stands for "no mode given" and leads armmeters to armMeters().
    int mode = -1;
    try {
        const Poco::JSON::Object::Ptr body = parseBody(request);
        if (hasValue(*body, "cmd")) cmd = requiredText(*body, "cmd");
        if (hasValue(*body, "mode")) mode = requiredInt(*body, "mode");
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("ApiIconMcu").warning("parse: " + e.displayText());
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    }
    const std::shared_ptr<IconControl> icon = resolveIcon(state, request);
    // With no surface the answer is 404 here, where the setters answer ok; an unknown or missing
    // cmd is only reported once a connected surface is found.
    if (!icon) return sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "no surface on that port");
    if (!icon->connected()) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kNotConnected);

    if (cmd == "reset") {
        icon->mcuReset();
    } else if (cmd == "version") {
        icon->requestVersion();
    } else if (cmd == "layout-h" || cmd == "layout-v") {
        // "layout-v" passes true and "layout-h" passes false.
        icon->setMeterLayout(cmd == "layout-v");
    } else if (cmd == "armmeters") {
        // A mode above 127 is refused. An absent or negative mode arms the meters. A mode from 0
        // to 127 goes to every strip, so mode 3 sets all mcu::kStrips strips to meter mode 3.
        if (mode > kMaxDataByte) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "mode must be 0-127");
        if (mode < 0) {
            icon->armMeters();
        } else {
            for (int strip = 0; strip < mcu::kStrips; ++strip)
                icon->setChannelMeterMode(strip, static_cast<std::uint8_t>(mode));
        }
    } else if (cmd == "offline") {
        icon->goOffline();
    } else if (cmd == "query") {
        icon->initDevice();
    } else {
        // A missing cmd is the empty string and lands here as well.
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "unknown cmd");
    }
    // Only commands that were carried out are logged.
    Poco::Logger::get("ApiIconMcu").information("MCU cmd: " + cmd);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

void ApiIconInitHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    // With no surface this answers ok and does nothing; a surface that is not connected is refused
    // with 503.
    if (const std::shared_ptr<IconControl> icon = resolveIcon(state, request)) {
        if (!icon->connected()) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kNotConnected);
        icon->initDevice();
    }
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

void ApiMapperReinitHandler::handleRequest(HTTPServerRequest&, HTTPServerResponse& response) {
    // Answers ok whether or not a mapper exists.
    if (state.mapper) state.mapper->reinitAllSurfaces();
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}
