#pragma once

#include "core/Endpoint.h"
#include "stores/StoreCommit.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Wakeup;

namespace Poco {
class Logger;
}

// One console core of "settings.json".
struct CoreRecord {
    static constexpr const char* kDefaultLabel = "Console";

    std::string id;
    std::string type = "dhd";
    std::string label = kDefaultLabel;
    std::string host;
    std::string token;
    std::string connMode = "dhd";
    std::int32_t sortOrder = 0;
    bool faderSel = false;
    double fader2sel = -60.0;
};

// The service's run-time settings, one JSON document in memory and on disk.
// Readers get copies. Every mutator makes its change on a copy, saves it, and
// only then lets readers see it: a mutator that returns false (the save failed,
// it refused its arguments or found nothing to change) changed nothing, and the
// document in memory is always what the file reads back as.
// setMapperPreset counts "already so" as success.
class SettingsStore {
public:
    struct WsApiConfig {
        bool enabled = true;
        std::int32_t port = 9255;
        std::string token;
    };

    struct SurfaceRecord {
        std::int32_t portIn = -1;
        std::int32_t portOut = -1;
        std::string kind;
        std::string name;
        std::string routeTo{routeTargetText(RouteTarget::Mapper)};
        bool motorFaderEcho = false;
        bool motorFader = false;
        bool fader100mm = true;
        bool vpotSelect = false;
    };

    struct RouteRecord {
        std::string kindA;
        std::string nameA;
        std::string kindB;
        std::string nameB;
    };

    // An unreadable or unparsable file is moved aside first; throws only when
    // such a file cannot be kept.
    explicit SettingsStore(const std::string& path);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // What a change that may find nothing to do came to: NotNeeded when nothing matched or
    // it already held, so a caller tells a change not written from one not needed whatever
    // other changes land at the same time.
    enum class Change { NotNeeded, Saved, NotSaved };

    // Whether a save of a core record keeps the token already stored for that id: a
    // caller that was not given one must not wipe the console's credentials.
    enum class StoredToken { Replace, Keep };

    // One record per core id: the first of an id that the file holds twice.
    std::vector<CoreRecord> list();
    // The record list() holds for that id.
    std::optional<CoreRecord> core(const std::string& id);
    // Grows with every change of the document: a reader keeping copies knows when they are stale.
    std::uint64_t changeCount();
    // Notified after every change of the document, so a loop that sleeps while nothing
    // is configured for it learns of new work at once. Remove before it goes away.
    void addChangeWakeup(Wakeup* wakeup);
    void removeChangeWakeup(Wakeup* wakeup);
    // Keep: a stored record's token stays; a new record takes record.token.
    bool upsert(const CoreRecord& record, StoredToken token = StoredToken::Replace);
    // The fields an edit gives; the others keep their stored values.
    struct CorePatch {
        std::optional<std::string> label, host, token, connMode;
        std::optional<std::int32_t> sortOrder;
    };
    // Changes only the given fields, under the store's lock, so concurrent edits of one
    // core each land. A core not stored is created from the defaults with this id.
    bool patchCore(const std::string& id, const CorePatch& patch);
    // patchCore for an edit read from an older copy: each field of basedOn names the value
    // that copy showed, and unless every one is still stored (the core included) nothing
    // changes and the answer is Stale. An empty basedOn always applies.
    enum class CoreEdit { Saved, Stale, NotSaved };
    CoreEdit editCore(const std::string& id, const CorePatch& patch, const CorePatch& basedOn);
    // NotFound when no core has the id: a removal that raced another is no failure.
    enum class Removal { NotFound, Removed, NotSaved };
    Removal tryRemove(const std::string& id);
    bool remove(const std::string& id) { return tryRemove(id) == Removal::Removed; }
    // NotNeeded when no core has the id.
    Change trySetCoreFaderSel(const std::string& id, bool on);
    bool setCoreFaderSel(const std::string& id, bool on) { return trySetCoreFaderSel(id, on) == Change::Saved; }

    // The page's own settings ("client") in all, as compact JSON, and how deep a value may nest.
    static constexpr std::size_t kClientBytes = 256 * 1024;
    static constexpr int kClientDepth = 32;

    Poco::JSON::Object::Ptr getClient();
    // refusal names the key and the limit that a patch would break; then nothing changed.
    struct ClientPatch {
        bool saved = true;
        std::string refusal;
    };
    ClientPatch patchClient(const Poco::JSON::Object::Ptr& patch);
    bool removeClientNestedKey(const std::string& section, const std::string& key);

    std::string mapperPreset();
    // True also when the name was already stored.
    bool setMapperPreset(const std::string& name);

    WsApiConfig wsApi();
    bool setWsApi(const WsApiConfig& config);
    // The name the unreadable settings file was kept under when the control API was
    // switched off at start for it (its token was lost with the file); empty once the
    // control API is set again, and when nothing was lost.
    std::string controlApiLostWith();

    std::vector<SurfaceRecord> listSurfaces();
    bool addSurface(int portIn, int portOut, const std::string& kind, const std::string& name);
    bool migrateSurfacePort(int portIn, int portOut, const std::string& kind, const std::string& name);
    bool dedupeSurfacePort(int portIn, const std::string& kind, const std::string& name);
    Change trySetSurfaceRouteTo(int portIn, const std::string& routeTo, const std::string& kind,
                                const std::string& name);
    bool setSurfaceRouteTo(int portIn, const std::string& routeTo, const std::string& kind, const std::string& name) {
        return trySetSurfaceRouteTo(portIn, routeTo, kind, name) == Change::Saved;
    }
    bool setSurfaceFlag(int portIn, int portOut, const std::string& kind, const std::string& name,
                        const std::string& flag, bool value);
    // The running service follows these through apply, called once the change is saved
    // and in the order changes were saved: a change that cannot be saved is never in effect.
    bool setMotorFaderEcho(int portIn, int portOut, const std::string& kind, const std::string& name, bool on,
                           const std::function<void()>& apply = {});

    std::vector<RouteRecord> listRoutes();
    bool saveRoute(const RouteRecord& record, const std::function<void()>& apply = {});
    Change tryClearRoute(const std::string& kind, const std::string& name, const std::function<void()>& apply = {});
    bool clearRoute(const std::string& kind, const std::string& name) { return tryClearRoute(kind, name) == Change::Saved; }

    // Why an enabled control API may not listen on config's port ("port must be
    // 1024-65535", "port is already used by the web interface"); empty when it may,
    // and always when it is disabled. Start-up and the API both ask this.
    static std::string wsApiPortRefusal(const WsApiConfig& config);

private:
    void _load();
    void _closeControlApiAfterLoss(const std::string& keptAs);
    // The one way the document changes (StoreCommit): change edits a copy and returns
    // false when it has nothing to do. Must not be called with the data lock held.
    using Outcome = CommitOutcome;
    Outcome _commit(const std::function<bool(Poco::JSON::Object&)>& change, std::string* refusal = nullptr,
                    const std::function<void()>& apply = {});
    static Change changeOf(Outcome outcome);
    // Call with the data lock held after every change of the document.
    void _changedLocked();
    static Poco::JSON::Object::Ptr _findOrCreateSurface(Poco::JSON::Object& document, int portIn, int portOut,
                                                        const std::string& kind, const std::string& name);

    const std::string path;
    // Held by one change from its copy to its swap: changes land one after the other.
    std::mutex commitMutex;
    std::mutex dataMutex;
    Poco::JSON::Object::Ptr document;
    // The file's text for the document, the copy every change starts from.
    std::string storedText;
    std::string controlApiLost;
    std::uint64_t generation = 0;
    std::vector<Wakeup*> changeWakeups;
    Poco::Logger& log;
    StoreFile file;
};
