/*
 * Keeps one DHD client per core id in a registry and turns every report from a client into JSON
 * event lines broadcast on that core's own bus. getOrCreate builds a CoreState holding the client,
 * bus, host and token, and wires the client's listener to registry.update, which runs _onUpdate on
 * that core's state. _onUpdate compares the reported values with those kept in CoreState and
 * broadcasts a "state" or "faders" line only when something changed, and a "meters" line at most
 * once per kMetersIntervalNs. The latest state and faders texts stay in CoreState for later
 * readers, and the static serializers produce the exact texts.
 */
#include "console/DhdManager.h"

#include "console/DhdProtocol.h"
#include "core/MidiEventBus.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

std::string _stringify(const Object& obj) { return DhdProtocol::stringify(obj); }

// The JSON library writes NaN and infinities as bare words, which no reader accepts.
Poco::Dynamic::Var level(double value) {
    // An empty Var is written as JSON null, so a NaN fader or pan level reaches readers as null
    // instead of a bare word.
    return std::isfinite(value) ? Poco::Dynamic::Var(value) : Poco::Dynamic::Var();
}

// Compares exactly the fields _serializeFaders writes, so a report that differs only in meters or
// in the has* flags does not resend the faders line.
bool sameFader(const DhdFader& a, const DhdFader& b) {
    return a.index == b.index && a.label == b.label && a.fader == b.fader && a.on == b.on && a.pfl1 == b.pfl1 &&
           a.pfl2 == b.pfl2 && a.mute == b.mute && a.solo == b.solo && a.sel == b.sel && a.record == b.record &&
           a.offair == b.offair && a.r == b.r && a.g == b.g && a.b == b.b && a.pan == b.pan;
}

// Order counts: the same faders in a different order are a change.
bool sameFaders(const std::vector<DhdFader>& a, const std::vector<DhdFader>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameFader(a[i], b[i])) return false;
    return true;
}

}  // namespace

DhdManager::DhdManager(Clock& clock_) : clock(clock_) {}

// Every client's listener captures this manager, so the clients are stopped before the registry
// member goes away.
DhdManager::~DhdManager() { stopAll(); }

DhdManager::Entry DhdManager::getOrCreate(const std::string& coreId, const std::string& host,
                                          const std::string& token) {
    // The first lambda decides whether the kept core can be reused (same host and token byte for
    // byte); the second builds a fresh core when it cannot.
    auto [entry, outcome] = registry.getOrCreate(
        coreId, [&](const CoreState& core) { return core.host == host && core.token == token; },
        [&] {
            // splitHostPort keeps the whole text as the host unless a valid port follows the last
            // colon, so the host is empty only for "" or a text like ":8080".
            if (DhdProtocol::splitHostPort(host).first.empty())
                throw std::invalid_argument("DHD core " + coreId + ": no host given");
            auto core = std::make_shared<CoreState>();
            core->client = std::make_shared<DhdClient>(coreId, host, token, clock);
            core->bus = std::make_shared<MidiEventBus>();
            core->host = host;
            core->token = token;
            // The client is captured as a raw pointer, since a shared_ptr inside a listener the
            // client itself holds would make the client own itself.
            core->client->setCoreListener(
                [this, coreId, caller = core->client.get()](const std::vector<DhdFader>& faders, bool connected,
                                                            bool scanning, const std::string& status) {
                    // Failures while updating are logged here and never propagate back into the
                    // client that called the listener.
                    try {
                        registry.update(coreId, caller,
                                        [&](CoreState& c) { _onUpdate(c, faders, connected, scanning, status); });
                    } catch (const std::exception& e) {
                        Poco::Logger::get("DhdManager").warning("event lines of " + coreId + " failed: " + e.what());
                    }
                });
            // Started only after the listener is set, so no early report is missed.
            core->client->start();
            return core;
        });
    // Reusing an existing client is silent; only a new or replacing client is logged.
    if (outcome == Registry::Outcome::Started || outcome == Registry::Outcome::Replaced)
        Poco::Logger::get("DhdManager")
            .information(
                std::string(outcome == Registry::Outcome::Replaced ? "DhdClient replaced: " : "DhdClient started: ") +
                coreId + " @ " + host);
    return entry;
}

DhdManager::Entry DhdManager::get(const std::string& coreId) const { return registry.get(coreId); }

void DhdManager::remove(const std::string& coreId) { registry.remove(coreId); }

void DhdManager::stopAll() { registry.stopAll(); }

std::pair<std::string, std::string> DhdManager::lastSnapshot(const std::string& coreId) const {
    return registry.lastSnapshot(coreId);
}

std::string DhdManager::deviceMode(const std::string& coreId) const {
    // A null core reads as "dhd", the same default a new CoreState has.
    return registry.read(coreId, [](const CoreState* core) { return core ? core->deviceMode : std::string("dhd"); });
}

void DhdManager::_onUpdate(CoreState& core, const std::vector<DhdFader>& faders, bool connected, bool scanning,
                           const std::string& status) {
    // A core without a client reports empty serial and cause and a default Unreadable.
    const std::string serial = core.client ? core.client->serial() : std::string();
    const std::string cause = core.client ? core.client->cause() : std::string();
    const DhdClient::Unreadable unreadable = core.client ? core.client->unreadable() : DhdClient::Unreadable{};
    // The mode is worked out again only when the serial changes: a serial that begins with "AE"
    // (e.g. "AE1234") gives "aedit", anything else, including "", gives "dhd".
    if (serial != core.serial) core.deviceMode = serial.rfind("AE", 0) == 0 ? "aedit" : "dhd";

    // publishedDeviceMode starts empty while deviceMode starts as "dhd", so the first report from
    // a client always broadcasts a state line.
    if (connected != core.connected || scanning != core.scanning || status != core.status || serial != core.serial ||
        cause != core.cause || unreadable != core.unreadable || core.deviceMode != core.publishedDeviceMode) {
        core.connected = connected;
        core.scanning = scanning;
        core.status = status;
        core.serial = serial;
        core.cause = cause;
        core.unreadable = unreadable;
        core.publishedDeviceMode = core.deviceMode;
        // Kept so a subscriber that arrives later can be given the latest state.
        core.stateLine = _serializeState(connected, scanning, status, serial, core.deviceMode, cause, unreadable);
        core.bus->broadcast(core.stateLine);
    }

    // A report without faders keeps the last fader list and sends neither faders nor meters.
    if (faders.empty()) return;

    if (!sameFaders(faders, core.keptFaders)) {
        core.keptFaders = faders;
        core.fadersLine = _serializeFaders(faders);
        core.bus->broadcast(core.fadersLine);
    }

    // Throttles meters: with the 50 ms interval, if meters went out at 100 ms, a report at 130 ms
    // sends none and one at 150 ms sends them again.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now()).count();
    if (now - core.lastMetersNs >= kMetersIntervalNs) {
        core.lastMetersNs = now;
        core.bus->broadcast(_serializeMeters(faders));
    }
}

std::string DhdManager::_serializeState(bool connected, bool scanning, const std::string& status,
                                        const std::string& serial, const std::string& deviceMode,
                                        const std::string& cause, const DhdClient::Unreadable& unreadable) {
    Object obj;
    obj.set("type", std::string("state"));
    obj.set("connected", connected);
    obj.set("scanning", scanning);
    // The status text is published under the key "error".
    obj.set("error", status);
    obj.set("deviceMode", deviceMode);
    if (!serial.empty()) obj.set("serial", serial);
    if (!cause.empty()) obj.set("cause", cause);
    if (unreadable.count > 0) {
        obj.set("unreadable", unreadable.count);
        obj.set("unreadableCause", unreadable.cause);
    }
    return _stringify(obj);
}

// Faders are written in the vector's order; colour becomes an [r, g, b] array and pan is written
// as "panbal".
std::string DhdManager::_serializeFaders(const std::vector<DhdFader>& faders) {
    Array::Ptr list = new Array;
    for (const auto& f : faders) {
        Object::Ptr item = new Object;
        item->set("id", f.index);
        item->set("label", f.label);
        item->set("fader", level(f.fader));
        item->set("on", f.on);
        item->set("pfl1", f.pfl1);
        item->set("pfl2", f.pfl2);
        item->set("mute", f.mute);
        item->set("solo", f.solo);
        item->set("sel", f.sel);
        item->set("record", f.record);
        item->set("offair", f.offair);
        Array::Ptr colour = new Array;
        colour->add(f.r);
        colour->add(f.g);
        colour->add(f.b);
        item->set("colour", colour);
        item->set("panbal", level(f.pan));
        list->add(item);
    }
    Object obj;
    obj.set("type", std::string("faders"));
    obj.set("faders", list);
    return _stringify(obj);
}

std::string DhdManager::_serializeMeters(const std::vector<DhdFader>& faders) {
    Array::Ptr list = new Array;
    for (const auto& f : faders) {
        Array::Ptr input = new Array;
        // Unlike the fader and pan levels, a non-finite meter value becomes kNoMeterDb rather than
        // null.
        for (double m : f.meters) input->add(std::isfinite(m) ? m : DhdFader::kNoMeterDb);
        Object::Ptr item = new Object;
        item->set("id", f.index);
        item->set("input", input);
        list->add(item);
    }
    Object obj;
    obj.set("type", std::string("meters"));
    obj.set("meters", list);
    return _stringify(obj);
}
