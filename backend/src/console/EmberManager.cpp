/*
 * Keeps one EmberPlusClient per core in a registry and turns each client's reports into JSON lines
 * broadcast on that core's MidiEventBus. A state line goes out only when the connection, scanning
 * flag, status or cause changed. A faders line goes out only when the reported channels differ in
 * what the line shows. It also forwards channel-id housekeeping for each core to the
 * ChannelIdStore.
 */
#include "console/EmberManager.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "console/EmberPlusClient.h"
#include "core/Clock.h"
#include "core/MidiEventBus.h"
#include "stores/ChannelIdStore.h"

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

std::string _stringify(const Object& obj) {
    std::ostringstream out;
    obj.stringify(out, 0, -1);
    return out.str();
}

// Only the fields the faders line shows are compared; for the switches, that means whether each
// path exists, not the paths themselves.
bool sameChannels(const std::vector<EmberChannelState>& a, const std::vector<EmberChannelState>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.index != y.index || x.label != y.label || x.fader != y.fader || x.on != y.on || x.pfl != y.pfl ||
            x.online != y.online || x.faderType != y.faderType || x.onPath.empty() != y.onPath.empty() ||
            x.pflPath.empty() != y.pflPath.empty())
            return false;
    }
    return true;
}

}  // namespace

EmberManager::EmberManager(ChannelIdStore* ids_, NamedIds named_)
    : EmberManager(Clock::system(), ids_, std::move(named_)) {}

EmberManager::EmberManager(Clock& clientClock_, ChannelIdStore* ids_, NamedIds named_)
    : clientClock(clientClock_), ids(ids_), named(std::move(named_)) {}

EmberManager::~EmberManager() { stopAll(); }

EmberManager::Entry EmberManager::getOrCreate(const std::string& coreId, const std::string& host) {
    // An existing client with the same host text is reused; otherwise the factory below builds and
    // starts a new one, and the outcome is logged unless the client was reused.
    auto [entry, outcome] = registry.getOrCreate(
        coreId, [&](const CoreState& core) { return core.client->hostText() == host; },
        [&] {
            // A host that does not parse throws before anything is created.
            if (!EmberPlusClient::parseHostText(host))
                throw std::invalid_argument("Ember+ core " + coreId + ": no host given");
            auto core = std::make_shared<CoreState>();
            EmberChannelModel::NamedIds namedHere;
            // The store-wide callback is bound to this core's id so the client can ask it without
            // arguments.
            if (named) namedHere = [named = named, coreId] { return named(coreId); };
            core->client = std::make_shared<EmberPlusClient>(coreId, host, clientClock, ids, std::move(namedHere));
            core->bus = std::make_shared<MidiEventBus>();
            core->client->setCoreListener(
                [this, coreId, caller = core->client.get()](const std::vector<EmberChannelState>& channels,
                                                            bool connected, bool scanning, const std::string& status) {
                    // Exceptions from the update are logged here and do not propagate back into
                    // the client's callback.
                    try {
                        registry.update(coreId, caller,
                                        [&](CoreState& c) { _onUpdate(c, channels, connected, scanning, status); });
                    } catch (const std::exception& e) {
                        Poco::Logger::get("EmberManager").warning("event lines of " + coreId + " failed: " + e.what());
                    }
                });
            // The client is started only after its listener is set.
            core->client->start();
            return core;
        });
    if (outcome != Registry::Outcome::Reused)
        Poco::Logger::get("EmberManager")
            .information(std::string(outcome == Registry::Outcome::Replaced ? "EmberPlusClient replaced: "
                                                                            : "EmberPlusClient started: ") +
                         coreId + " @ " + host);
    return entry;
}

EmberManager::Entry EmberManager::get(const std::string& coreId) const { return registry.get(coreId); }

void EmberManager::remove(const std::string& coreId) { registry.remove(coreId); }

void EmberManager::forgetChannels(const std::string& coreId) {
    // Forgets only when the store holds a table for the core, and logs a failure.
    if (ids && ids->table(coreId) && !ids->forget(coreId))
        Poco::Logger::get("EmberManager").warning("the channel ids of " + coreId + " could not be forgotten");
}

void EmberManager::coreGone(const std::string& coreId) {
    if (!ids || !ids->table(coreId)) return;
    // Ids still named by the callback are kept; without a callback, the set passed is empty.
    if (!ids->keepNamed(coreId, named ? named(coreId) : std::set<std::int32_t>{}))
        Poco::Logger::get("EmberManager").warning("the channel ids of " + coreId + " could not be forgotten");
}

void EmberManager::keepOnlyCores(const std::set<std::string>& coreIds) {
    if (!ids) return;
    // Every core the store knows that is not in coreIds is treated as gone.
    for (const auto& coreId : ids->cores())
        if (!coreIds.count(coreId)) coreGone(coreId);
}

void EmberManager::stopAll() { registry.stopAll(); }

std::pair<std::string, std::string> EmberManager::lastSnapshot(const std::string& coreId) const {
    return registry.lastSnapshot(coreId);
}

void EmberManager::_onUpdate(CoreState& core, const std::vector<EmberChannelState>& channels, bool connected,
                             bool scanning, const std::string& status) {
    // The cause is read from the client on each update, so a change to it alone also sends a state
    // line.
    const std::string cause = core.client ? core.client->cause() : std::string();
    if (connected != core.connected || scanning != core.scanning || status != core.status || cause != core.cause) {
        core.connected = connected;
        core.scanning = scanning;
        core.status = status;
        core.cause = cause;
        core.stateLine = _serializeState(connected, scanning, status, cause);
        core.bus->broadcast(core.stateLine);
    }
    // An empty channel list sends nothing and keeps the last faders line and channels.
    if (channels.empty()) return;
    if (sameChannels(channels, core.keptChannels)) return;
    core.keptChannels = channels;
    core.fadersLine = _serializeFaders(channels);
    core.bus->broadcast(core.fadersLine);
}

std::string EmberManager::_serializeState(bool connected, bool scanning, const std::string& status,
                                          const std::string& cause) {
    Object obj;
    obj.set("type", std::string("state"));
    obj.set("connected", connected);
    obj.set("scanning", scanning);
    obj.set("error", status);
    if (!cause.empty()) obj.set("cause", cause);
    return _stringify(obj);
}

std::string EmberManager::_serializeFaders(const std::vector<EmberChannelState>& channels) {
    Array::Ptr list = new Array;
    for (const auto& ch : channels) {
        Object::Ptr item = new Object;
        item->set("id", ch.index);
        item->set("label", ch.label);
        // The JSON library writes NaN and infinities as bare words, which no reader accepts.
        item->set("fader", std::isfinite(ch.fader) ? Poco::Dynamic::Var(ch.fader) : Poco::Dynamic::Var());
        item->set("on", ch.on);
        item->set("pfl1", ch.pfl);
        // This model has a single PFL per channel, so pfl2 is always false.
        item->set("pfl2", false);
        describeChannel(*item, ch);
        list->add(item);
    }
    Object obj;
    obj.set("type", std::string("faders"));
    obj.set("faders", list);
    return _stringify(obj);
}

void EmberManager::describeChannel(Object& item, const EmberChannelState& channel) {
    // A channel without such a switch shows none.
    if (channel.onPath.empty()) item.set("hasOn", false);
    if (channel.pflPath.empty()) item.set("hasPfl", false);
    // The offline and unitUnknown flags are written only when they apply.
    if (!channel.online) item.set("offline", true);
    if (channel.faderType == "unknown") item.set("unitUnknown", true);
}
