#include "console/CoreClients.h"

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/CoreKind.h"
#include "stores/SettingsStore.h"

#include <Poco/Logger.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace {

std::mutex& turns() {
    static std::mutex lock;
    return lock;
}

std::string followLocked(SettingsStore& settings, DhdManager* dhd, EmberManager* ember, const std::string& coreId) {
    const auto record = settings.core(coreId);
    const bool isDhd = record && isCoreKind(record->connMode, CoreKind::Dhd) && !record->host.empty();
    const bool isEmber = record && isCoreKind(record->connMode, CoreKind::Ember) && !record->host.empty();
    // The other kind's client goes first: it must not keep talking to that address.
    if (dhd && !isDhd) dhd->remove(coreId);
    if (ember && !isEmber) ember->remove(coreId);
    // Only a core of another kind speaks to another console; one without a host keeps its ids,
    // and a removed one those its strips, favourites and presets still name.
    if (ember && record && !isCoreKind(record->connMode, CoreKind::Ember)) ember->forgetChannels(coreId);
    if (ember && !record) ember->coreGone(coreId);
    try {
        if (isDhd && dhd) dhd->getOrCreate(coreId, record->host, record->token);
        if (isEmber && ember) ember->getOrCreate(coreId, record->host);
    } catch (const std::exception& e) {
        // A client of an address nobody can dial is no client: commands are refused.
        if (dhd) dhd->remove(coreId);
        if (ember) ember->remove(coreId);
        Poco::Logger::get("CoreClients").warning("core " + coreId + " has no client: " + e.what());
        return e.what();
    }
    return {};
}

}  // namespace

std::string followStoredCore(SettingsStore& settings, DhdManager* dhd, EmberManager* ember,
                             const std::string& coreId) {
    std::lock_guard<std::mutex> turn(turns());
    return followLocked(settings, dhd, ember, coreId);
}

void followStoredCores(SettingsStore& settings, DhdManager* dhd, EmberManager* ember) {
    std::lock_guard<std::mutex> turn(turns());
    std::set<std::string> stored;
    for (const auto& core : settings.list()) {
        stored.insert(core.id);
        followLocked(settings, dhd, ember, core.id);
    }
    // Cores removed while the service did not run.
    if (ember) ember->keepOnlyCores(stored);
}
