/*
 * Turning a strip's V-Pot steps through a sorted list of favourites that ends in an empty entry,
 * and each strip remembers what it browsed, with a timestamp, under the entity's lock. Pushing the
 * V-Pot within the browse window makes the browsed favourite the strip's connection in the matrix,
 * handing the strip's old channel to any strip that held it. Pushing on the empty entry
 * disconnects the strip instead. Either way the push ends the browse and clears the label.
 */
#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"

#include "console/DhdClient.h"
#include "core/CoreKind.h"
#include "surfaces/IconHolderMap.h"

#include <algorithm>
#include <map>

// Browsing the favourites with a strip's V-Pot, and assigning the one browsed with its push.

using namespace mapper;

// A DHD favourite is kept only if its fader is in that console's snapshot, and each core's
// snapshot is fetched once per call through dhdLists. Favourites on other core kinds are kept
// unchecked, and those whose core is missing from the settings are dropped.
std::vector<FavoriteChannel> BackendMapper::_browsableFavorites() {
    if (!matrix || !settings) return {};
    const auto favorites = matrix->listFavorites();
    const auto view = _settingsView();
    std::map<std::string, std::vector<DhdFader>> dhdLists;
    std::vector<FavoriteChannel> list;
    for (const auto& fav : favorites) {
        const CoreRecord* core = view ? view->core(fav.coreId) : nullptr;
        if (!core) continue;
        if (isCoreKind(core->connMode, CoreKind::Dhd)) {
            auto it = dhdLists.find(fav.coreId);
            if (it == dhdLists.end()) {
                // With no client the snapshot is empty, so every DHD favourite of that core is
                // dropped.
                auto client = _dhdClient(*core);
                it = dhdLists.emplace(fav.coreId, client ? client->snapshot() : std::vector<DhdFader>()).first;
            }
            if (!_findFader(it->second, fav.faderId)) continue;
        }
        list.push_back(fav);
    }
    std::stable_sort(list.begin(), list.end(), [](const FavoriteChannel& a, const FavoriteChannel& b) {
        return a.coreId != b.coreId ? a.coreId < b.coreId : a.faderId < b.faderId;
    });
    // The empty entry always comes last and stands for "no channel"; only the early return above
    // yields an empty list.
    list.push_back(FavoriteChannel{"", -1});
    return list;
}

void BackendMapper::_showBrowseLabel(const std::shared_ptr<SurfaceEntity>& entity, int strip,
                                     const std::string& label) {
    if (!icons) return;
    if (auto icon = icons->get(entity->port.load())) icon->setLowerChannelName(strip, label);
}

void BackendMapper::_onVPot(const std::shared_ptr<SurfaceEntity>& entity, int strip, int delta) {
    if (strip < 0 || strip >= kStrips || delta == 0) return;
    const auto list = _browsableFavorites();
    if (list.empty()) return;
    FavoriteChannel chosen;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        if (!entity->vpotSelect) return;
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        const std::int64_t t = now();
        std::optional<FavoriteChannel> from;
        // Browsing goes on from the entry browsed last if it is still within the window, else from
        // the strip's assigned channel, else from the first entry.
        if (s.browseActive && t - s.browseMs <= kBrowseWindowMs)
            from = FavoriteChannel{s.browseCoreId, s.browseFaderId};
        else if (s.assigned)
            from = FavoriteChannel{s.coreId, s.faderId};
        long long start = 0;
        if (from)
            if (auto it = std::find(list.begin(), list.end(), *from); it != list.end()) start = it - list.begin();
        // Steps stop at the ends and do not wrap: with three favourites plus the empty entry,
        // starting at 2 with delta +5 lands on 3, the empty entry.
        const long long position = std::clamp<long long>(start + delta, 0, static_cast<long long>(list.size()) - 1);
        chosen = list[static_cast<std::size_t>(position)];
        s.browseActive = true;
        s.browseCoreId = chosen.coreId;
        s.browseFaderId = chosen.faderId;
        s.browseMs = t;
    }
    // The label is looked up after the lock is released; "?" means the fader's label is blank or
    // could not be read.
    const std::string found = chosen.coreId.empty() ? std::string() : _findFaderLabel(chosen.coreId, chosen.faderId);
    _showBrowseLabel(entity, strip, chosen.coreId.empty() ? "<none>" : found.empty() ? "?" : found);
}

void BackendMapper::_onVPotPush(const std::shared_ptr<SurfaceEntity>& entity, int strip) {
    std::optional<FavoriteChannel> browsed;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // An expired browse is ignored, and any push ends the browse.
        if (s.browseActive && now() - s.browseMs <= kBrowseWindowMs)
            browsed = FavoriteChannel{s.browseCoreId, s.browseFaderId};
        s.browseActive = false;
    }
    if (browsed && matrix) {
        const auto connections = matrix->list();
        auto isThisStrip = [&](const MatrixConnection& c) {
            return c.surfaceKind == entity->kind && c.surfaceName == entity->name && c.mc == strip;
        };
        const auto old = std::find_if(connections.begin(), connections.end(), isThisStrip);
        if (!browsed->coreId.empty()) {
            // This finds another strip already holding the browsed fader.
            const auto other = std::find_if(connections.begin(), connections.end(), [&](const MatrixConnection& c) {
                return c.coreId == browsed->coreId && c.faderId == browsed->faderId && !isThisStrip(c);
            });
            if (other != connections.end())
                matrix->disconnect(other->coreId, other->faderId, other->surfaceKind, other->surfaceName, other->mc);
            matrix->connect({browsed->coreId, browsed->faderId, entity->kind, entity->name, strip});
            // This is a swap: if A holds X and B holds Y, pushing Y on A gives Y to A and X to B.
            if (old != connections.end() && other != connections.end())
                matrix->connect({old->coreId, old->faderId, other->surfaceKind, other->surfaceName, other->mc});
        } else if (old != connections.end()) {
            // Pushing on the empty entry only drops the strip's current connection.
            matrix->disconnect(old->coreId, old->faderId, old->surfaceKind, old->surfaceName, old->mc);
        }
        refresh();
    }
    _showBrowseLabel(entity, strip, "");
}
