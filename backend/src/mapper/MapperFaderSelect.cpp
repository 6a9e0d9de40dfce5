#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"

#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "core/CoreKind.h"

#include <algorithm>
#include <cmath>

// Fader select: a fader raised above the threshold switches its channel on, one lowered to it
// switches it off; a channel switched by other means has its fader moved to 0 dB or the bottom.

bool BackendMapper::_selectsFaders(const CoreRecord& core) { return core.faderSel && isCoreKind(core.connMode, CoreKind::Dhd); }

double BackendMapper::_faderSelThreshold(double stored) {
    if (std::isnan(stored)) return CoreRecord{}.fader2sel;
    return std::clamp(stored, kBottomDb + 0.1, -0.1);
}

void BackendMapper::_syncFaderSelCores() {
    if (!settings || !dhd) return;
    const auto view = _settingsView();
    if (!view) return;
    {
        std::lock_guard<std::mutex> lock(faderSelLock);
        // A core that stops selecting (switched off, another mode, gone) starts from first sight.
        for (auto it = faderSelState.begin(); it != faderSelState.end();) {
            const CoreRecord* core = view->core(it->first);
            it = core && _selectsFaders(*core) ? std::next(it) : faderSelState.erase(it);
        }
    }
    for (const auto& core : view->cores) {
        if (!_selectsFaders(core)) continue;
        auto client = _dhdClient(core);
        if (!client) continue;
        // Only a list the console sent in a live session counts: a kept one is no sight of it.
        const auto picture = client->picture();
        if (picture.session != 0 && !picture.faders.empty()) _applyFaderSel(core.id, picture.session, picture.faders);
    }
}

void BackendMapper::_applyFaderSel(const std::string& coreId, std::uint64_t session,
                                   const std::vector<DhdFader>& faders) {
    if (!settings || !dhd || faders.empty()) return;
    const auto view = _settingsView();
    if (!view) return;
    const CoreRecord* core = view->core(coreId);
    if (!core || !_selectsFaders(*core)) return;
    const double threshold = _faderSelThreshold(core->fader2sel);

    // Held while the commands are queued: this lock comes before the DHD manager's.
    std::lock_guard<std::mutex> lock(faderSelLock);
    auto& known = faderSelState[coreId];
    if (known.session != session) {
        known.session = session;
        known.faders.clear();
    }
    // A fader acts only where it moved since the last sight; the first sight records it as found.
    auto& seen = known.faders;
    for (const auto& f : faders) {
        bool state = f.on;
        if (auto it = seen.find(f.index); it != seen.end()) {
            const bool moved = f.fader != it->second.fader;
            if (it->second.on == f.on) {
                if (moved && !f.on && f.fader > threshold) {
                    _coreSend(coreId, {f.index, ConsoleControl::On}, true);
                    state = true;
                } else if (moved && f.on && f.fader <= threshold) {
                    _coreSend(coreId, {f.index, ConsoleControl::On}, false);
                    state = false;
                }
            } else {
                _coreSend(coreId, {f.index, ConsoleControl::Level}, f.on ? 0.0 : kBottomDb);
            }
        }
        seen[f.index] = {state, f.fader};
    }
}
