#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"

#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "console/DhdProtocol.h"
#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"
#include "core/CoreKind.h"

#include <string>

// The consoles, always reached through the core's current record: reading their faders and
// sending them the surface's commands.

using namespace mapper;

namespace {

const char* commandName(ConsoleControl control) {
    switch (control) {
        case ConsoleControl::Level: return "setFader";
        case ConsoleControl::On: return "setOn";
        case ConsoleControl::Pfl: return "setPfl";
        case ConsoleControl::Mute: return "setMute";
        case ConsoleControl::Solo: return "setSolo";
        case ConsoleControl::Sel: return "setSel";
        case ConsoleControl::Record: return "setRecord";
        case ConsoleControl::Offair: return "setOffair";
        case ConsoleControl::Pan: return "setPan";
    }
    return "set";
}

// A switch is set by any value but 0.
void dhdSet(DhdClient& client, ControlKey key, double value) {
    const int channel = key.channel;
    const bool on = value != 0;
    switch (key.control) {
        case ConsoleControl::Level: client.setFader(channel, value); return;
        case ConsoleControl::On: client.setOn(channel, on); return;
        case ConsoleControl::Pfl: client.setPfl(channel, on); return;
        case ConsoleControl::Mute: client.setMute(channel, on); return;
        case ConsoleControl::Solo: client.setSolo(channel, on); return;
        case ConsoleControl::Sel: client.setSel(channel, on); return;
        case ConsoleControl::Record: client.setRecord(channel, on); return;
        case ConsoleControl::Offair: client.setOffair(channel, on); return;
        case ConsoleControl::Pan: client.setPan(channel, value); return;
    }
}

// An Ember+ channel has a level, on and pfl; nothing else is sent there.
bool emberSets(ConsoleControl control) {
    return control == ConsoleControl::Level || control == ConsoleControl::On || control == ConsoleControl::Pfl;
}

void emberSet(EmberPlusClient& client, ControlKey key, double value) {
    const bool on = value != 0;
    switch (key.control) {
        case ConsoleControl::Level: client.setFader(key.channel, value); return;
        case ConsoleControl::On: client.setOn(key.channel, on); return;
        case ConsoleControl::Pfl: client.setPfl(key.channel, on); return;
        default: return;
    }
}

}  // namespace

// A core's client is made, replaced and ended by the saves of its record (CoreClients):
// the mapping only asks for the one of the core id, so a record it read before a save
// never brings an old address back, nor a client to a core deleted meanwhile.
std::shared_ptr<DhdClient> BackendMapper::_dhdClient(const CoreRecord& core) {
    return dhd ? dhd->get(core.id).client : nullptr;
}

std::shared_ptr<EmberPlusClient> BackendMapper::_emberClient(const CoreRecord& core) {
    return ember ? ember->get(core.id).client : nullptr;
}

std::optional<std::vector<DhdFader>> BackendMapper::_readFaders(const CoreRecord& core) {
    if (isCoreKind(core.connMode, CoreKind::Dhd)) {
        if (auto client = _dhdClient(core)) {
            // A console gone past one reconnect attempt shows as gone, as a lost Ember+ provider does.
            auto picture = client->picture();
            if (picture.away) return std::vector<DhdFader>();
            return std::move(picture.faders);
        }
    } else if (isCoreKind(core.connMode, CoreKind::Ember)) {
        if (auto client = _emberClient(core)) return _emberToFaders(client->snapshot());
    }
    return std::nullopt;
}

bool BackendMapper::_lookupFader(const std::string& coreId, int faderId, DhdFader& out) {
    if (faderId < 0 || coreId.empty()) return false;
    try {
        const auto core = _core(coreId);
        if (!core) return false;
        const auto faders = _readFaders(*core);
        if (!faders) return false;
        const DhdFader* f = _findFader(*faders, faderId);
        if (!f) return false;
        out = *f;
        return true;
    } catch (const std::exception& e) {
        log().warning("BackendMapper: _lookupFader: " + errorText(e));
        return false;
    }
}

std::string BackendMapper::_findFaderLabel(const std::string& coreId, int faderId) {
    if (faderId < 0 || coreId.empty()) return {};
    try {
        const auto core = _core(coreId);
        if (!core) return {};
        const auto faders = _readFaders(*core);
        if (!faders) return {};
        const DhdFader* f = _findFader(*faders, faderId);
        return f ? f->label : std::string();
    } catch (const std::exception& e) {
        log().warning("BackendMapper: _findFaderLabel: " + errorText(e));
        return {};
    }
}

void BackendMapper::_coreSend(const std::string& coreId, ControlKey key, double value) {
    // Only a finite level inside the console's range ever leaves the mapping; anything
    // else is refused, never bent into range.
    if (key.control == ConsoleControl::Level && !DhdProtocol::isUsableLevel(value)) {
        log().warning("BackendMapper: fader level refused for " + coreId + "/" + std::to_string(key.channel) + ": " +
                      std::to_string(value));
        return;
    }
    if (key.channel < 0) return;
    const auto core = _core(coreId);
    if (!core) return;
    if (isCoreKind(core->connMode, CoreKind::Dhd)) {
        auto client = _dhdClient(*core);
        if (!client) return;
        try {
            dhdSet(*client, key, value);
        } catch (const std::exception& e) {
            log().warning(std::string("BackendMapper: DHD ") + commandName(key.control) + ": " + errorText(e));
        }
    } else if (isCoreKind(core->connMode, CoreKind::Ember) && emberSets(key.control)) {
        try {
            if (auto client = _emberClient(*core)) emberSet(*client, key, value);
        } catch (const std::exception& e) {
            log().warning(std::string("BackendMapper: Ember ") + commandName(key.control) + ": " + errorText(e));
        }
    }
}
