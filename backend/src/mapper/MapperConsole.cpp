#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"

#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "console/DhdProtocol.h"
#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"

#include <type_traits>

// The consoles, always reached through the core's current record: reading their faders and
// sending them the surface's commands.

using namespace mapper;

namespace {

bool validDhdHost(const std::string& host) { return !DhdProtocol::splitHostPort(host).first.empty(); }

bool validEmberHost(const std::string& host) { return EmberPlusClient::parseHostText(host).has_value(); }

}  // namespace

std::shared_ptr<DhdClient> BackendMapper::_dhdClient(const CoreRecord& core) {
    if (!dhd || !validDhdHost(core.host)) return nullptr;
    try {
        // Follows a changed host or token at once; the manager retires the old client off this
        // thread. DHD clients are made elsewhere, never here: a core deleted meanwhile gets none.
        return dhd->follow(core.id, core.host, core.token).client;
    } catch (const std::exception& e) {
        log().warning("BackendMapper: DHD getOrCreate: " + errorText(e));
        return nullptr;
    }
}

std::shared_ptr<EmberPlusClient> BackendMapper::_emberClient(const CoreRecord& core) {
    if (!ember || !validEmberHost(core.host)) return nullptr;
    return ember->getOrCreate(core.id, core.host).client;
}

std::optional<std::vector<DhdFader>> BackendMapper::_readFaders(const CoreRecord& core) {
    if (core.connMode == "dhd") {
        if (auto client = _dhdClient(core)) {
            // A console gone past one reconnect attempt shows as gone, as a lost Ember+ provider does.
            auto picture = client->picture();
            if (picture.away) return std::vector<DhdFader>();
            return std::move(picture.faders);
        }
    } else if (core.connMode == "ember") {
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

template <typename DhdSend, typename EmberSend>
void BackendMapper::_send(const std::string& coreId, int faderId, const char* what, DhdSend dhdSend,
                          EmberSend emberSend) {
    if (faderId < 0) return;
    const auto core = _core(coreId);
    if (!core) return;
    if (core->connMode == "dhd") {
        auto client = _dhdClient(*core);
        if (!client) return;
        try {
            dhdSend(*client);
        } catch (const std::exception& e) {
            log().warning(std::string("BackendMapper: DHD ") + what + ": " + errorText(e));
        }
    } else if (core->connMode == "ember") {
        if constexpr (!std::is_same_v<EmberSend, std::nullptr_t>) {
            try {
                if (auto client = _emberClient(*core)) emberSend(*client);
            } catch (const std::exception& e) {
                log().warning(std::string("BackendMapper: Ember ") + what + ": " + errorText(e));
            }
        }
    }
}

void BackendMapper::_coreSendFaderRaw(const std::string& coreId, int faderId, double db) {
    // Only a finite level inside the console's range ever leaves the mapping; anything
    // else is refused, never bent into range.
    if (!DhdProtocol::isUsableLevel(db)) {
        log().warning("BackendMapper: fader level refused for " + coreId + "/" + std::to_string(faderId) + ": " +
                      std::to_string(db));
        return;
    }
    const double level = db;
    _send(
        coreId, faderId, "setFader", [&](DhdClient& c) { c.setFader(faderId, level); },
        [&](EmberPlusClient& c) { c.setFader(faderId, level); });
}

void BackendMapper::_coreSendOnRaw(const std::string& coreId, int faderId, bool on) {
    _send(
        coreId, faderId, "setOn", [&](DhdClient& c) { c.setOn(faderId, on); },
        [&](EmberPlusClient& c) { c.setOn(faderId, on); });
}

void BackendMapper::_coreSendPflRaw(const std::string& coreId, int faderId, bool on) {
    _send(
        coreId, faderId, "setPfl", [&](DhdClient& c) { c.setPfl(faderId, on); },
        [&](EmberPlusClient& c) { c.setPfl(faderId, on); });
}

void BackendMapper::_coreSendMuteRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setMute", [&](DhdClient& c) { c.setMute(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendRecordRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setRecord", [&](DhdClient& c) { c.setRecord(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendSoloRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setSolo", [&](DhdClient& c) { c.setSolo(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendSelRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setSel", [&](DhdClient& c) { c.setSel(faderId, on); }, nullptr);
}
