#include "console/CoreClients.h"

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/CoreKind.h"
#include "stores/SettingsStore.h"

#include <Poco/Logger.h>

#include <mutex>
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
    // Only a core of another kind speaks to another console; one without a host, or removed
    // and added again, keeps its ids, which its strips still name.
    if (ember && record && !isCoreKind(record->connMode, CoreKind::Ember)) ember->forgetChannels(coreId);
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
    for (const auto& core : settings.list()) followLocked(settings, dhd, ember, core.id);
}
