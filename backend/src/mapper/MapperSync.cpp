/*
 * Drives the mapping from a timer thread: each tick may refresh the entity list and then pushes
 * console fader state to every control surface mapped onto it. _syncAll reads, once per pass, the
 * fader list of each core that some assigned strip points at, then lets each surface entity
 * resolve its port and driver before its strips are compared. _syncSurfaceChannels compares under
 * the entity lock, recording per strip only what differs from the strip's cache of what was shown,
 * and sends those changes to the driver after the lock is released. When no entity exists and no
 * core selects faders, the timer sleeps until the next refresh tick.
 */
#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"
#include "midi/McuCodec.h"

#include "console/EmberManager.h"
#include "core/CoreKind.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

// The tick: the timer, and the sync of every surface to its consoles.

using namespace mapper;

namespace {

// A shown level within this many dB of the last one sent to the motor does not move it; see the
// dead-band test below.
constexpr double kDeadBandDb = 0.15;
// An unchanged meter level of 1 or more is sent again once it is this old.
constexpr std::int64_t kMeterResendMs = 200;
// Without a motor, a console move resets pick-up only if the surface itself has not moved the
// strip within this window.
constexpr std::int64_t kLocalMoveGraceMs = 500;
// Half-period of the PFL blink: the colour phase flips every 500 ms.
constexpr std::int64_t kBlinkMs = 500;
// Ticks a surface release is held before the strip stops counting as touched; traced in the touch
// handling below.
constexpr int kReleaseTicks = 2;

}  // namespace

void BackendMapper::_timerRun() {
    constexpr Clock::Micros period = std::chrono::milliseconds(kTickMs);
    Clock::Micros next = clock.now() + period;
    bool busy = true;
    for (;;) {
        // With nothing to sync only the periodic refresh is due, so the timer sleeps
        // through the empty ticks; new work (a refresh that made an entity, a settings
        // change) wakes it back onto its 100 ms grid.
        const int skip = busy ? 0 : kRefreshEveryTicks - 1 - tick % kRefreshEveryTicks;
        const Clock::Micros due = next + period * skip;
        // A false return ends the thread; a wake before the due time returns true and is handled
        // just below.
        if (!timerWake.waitUntil(clock, due)) return;
        // Woken before the due time: the loop goes round again instead of running the tick early.
        if (const auto t = clock.now(); t < due) {
            if (!busy) {
                // The empty ticks that passed still count towards the refresh.
                for (; next < t; next += period) ++tick;
                busy = true;
            }
            continue;
        }
        // Counts the ticks slept through, so the refresh still falls on its grid.
        tick += skip;
        tickOnce();
        // Decides whether the next wait may skip the empty ticks.
        busy = _tickHasWork();
        next = due + period;
        // After a long tick the next one comes a whole period later, not in a burst.
        if (const auto t = clock.now(); next < t) next = t + period;
    }
}

// True when any entity exists or any core in the current settings selects faders; without a
// settings store or DHD link there is nothing to sync.
bool BackendMapper::_tickHasWork() {
    if (!surfaceEntities().empty()) return true;
    if (!settings || !dhd) return false;
    try {
        const auto view = _settingsView();
        return view && std::any_of(view->cores.begin(), view->cores.end(), _selectsFaders);
    } catch (const std::exception&) {
        return true;  // the next tick reports it
    }
}

// Catches everything, so one failing pass never ends the timer thread; if refresh throws, that
// tick's sync is skipped too.
void BackendMapper::tickOnce() {
    try {
        // The counter is raised first; only every kRefreshEveryTicks-th value refreshes.
        if (++tick % kRefreshEveryTicks == 0) refresh();
        _syncAll();
    } catch (const std::exception& e) {
        log().warning("BackendMapper tick error: " + errorText(e));
    } catch (...) {
        log().warning("BackendMapper tick error (unknown)");
    }
}

void BackendMapper::_syncAll() {
    // Runs before passLock is taken.
    _syncFaderSelCores();

    // Held for the rest of the pass, so the reads and sends below are serialised with any other
    // holder of passLock.
    std::lock_guard<std::mutex> pass(passLock);
    const auto entities = surfaceEntities();
    // fromTimer is set, so USB port names come from the cache in _timerUsbInputs; usbInputs and
    // rtpPeers are filled lazily, once per pass.
    TickView view{_settingsView(), {}, {}, true};

    // The set collects each assigned core once, so a core shared by many strips or surfaces is
    // read once per pass.
    std::set<std::string> coreIds;
    for (const auto& entity : entities) {
        std::lock_guard<std::mutex> lock(entity->lock);
        for (const auto& s : entity->strips)
            if (s.assigned) coreIds.insert(s.coreId);
    }
    FaderLists lists;
    for (const auto& id : coreIds) {
        const CoreRecord* core = view.settings ? view.settings->core(id) : nullptr;
        // A strip naming a core absent from the settings gets no list and is blanked below.
        if (!core) continue;
        try {
            // A core whose read yields nothing is left out of lists, and its strips are blanked.
            if (auto faders = _readFaders(*core)) lists.emplace(id, std::move(*faders));
        } catch (const std::exception& e) {
            // Only Ember read failures are logged and skipped; any other failure ends the whole
            // pass through tickOnce's handler.
            if (!isCoreKind(core->connMode, CoreKind::Ember)) throw;
            log().warning("BackendMapper: Ember getOrCreate: " + errorText(e));
        }
    }
    // Every entity is attached and synced in turn against the same fader lists.
    for (const auto& entity : entities) _attachAndSync(entity, view, lists);
}

void BackendMapper::_syncSurfaceChannels(const std::shared_ptr<SurfaceEntity>& entity,
                                         const std::shared_ptr<IconControl>& icon, const FaderLists& lists) {
    // What one strip needs sent, found under the entity lock and sent after it is released; an
    // empty optional means nothing to send.
    struct Work {
        bool clear = false;
        bool clearBrowse = false;
        std::optional<int> fader;
        std::optional<std::string> label;
        std::optional<std::string> dbText;
        std::optional<int> ring;
        std::optional<int> meter;
        std::optional<bool> ledOn, ledSolo, ledMute, ledRec;
    };

    // Taken before the entity lock, so the driver's state lock is never held together with it
    // here.
    const IconControl::State shown = icon->snapshot();
    const std::int64_t t = now();
    // Example: t = 1250 ms gives 2, even, the first phase; t = 1750 ms gives 3, odd.
    const bool oddPhase = (t / kBlinkMs) % 2 != 0;

    std::array<Work, kStrips> work;
    std::array<IconControl::TrackColor, kStrips> colours{};
    bool sendColours = false;
    bool motor, lcd, meters, rings, colors;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        // Once per kFullResendMs the LED and colour caches are ignored and everything of theirs is
        // sent again.
        const bool full = t - entity->lastFullMs >= kFullResendMs;
        if (full) entity->lastFullMs = t;
        motor = entity->motorFader;
        lcd = entity->lcd;
        meters = entity->meters;
        rings = entity->rings;
        colors = entity->colors;

        for (int i = 0; i < kStrips; ++i) {
            Strip& s = entity->strips[static_cast<std::size_t>(i)];
            Work& w = work[static_cast<std::size_t>(i)];
            // A browse older than kBrowseWindowMs ends, and its lower-line text is cleared.
            if (s.browseActive && s.browseMs < t - kBrowseWindowMs) {
                s.browseActive = false;
                w.clearBrowse = true;
            }

            const DhdFader* f = nullptr;
            if (s.assigned && s.faderId >= 0)
                if (auto it = lists.find(s.coreId); it != lists.end()) f = _findFader(it->second, s.faderId);
            // No fader for this strip (unassigned, no id, no list for its core, or not found): it
            // is cleared once, then left alone until a fader reappears.
            if (!f) {
                if (!s.blanked) {
                    w.clear = true;
                    s.blanked = true;
                    // Whatever comes back later is sent whole, not just what differs.
                    s.forgetShown();
                }
                continue;
            }
            s.blanked = false;

            // hold keeps the motor still while the hand is on the fader and for a while after the
            // surface reports release. Example: the first tick with release seen has releaseTicks
            // 0 and holds, the next 1 and holds, the third 2 and ends the touch, stamping
            // touchReleaseMs.
            bool hold = false;
            if (!s.touched) {
                s.releaseTicks = 0;
            } else if (shown.faderTouched[static_cast<std::size_t>(i)]) {
                s.releaseTicks = 0;
                hold = true;
            } else {
                hold = true;
                if (s.releaseTicks++ >= kReleaseTicks) {
                    s.touched = false;
                    s.releaseTicks = 0;
                    s.touchReleaseMs = t;
                    hold = false;
                }
            }

            // The loudest of the fader's meter channels drives the strip meter; with no channels
            // it stays kNoMeterDb.
            double peak = DhdFader::kNoMeterDb;
            for (double m : f->meters)
                if (m > peak) peak = m;
            const int level = _meterLevel(peak);
            // Sent on change, or while non-zero every kMeterResendMs; with the -1 the test reads t
            // - lastMeterMs >= 200.
            if (level != s.lastMeter || (level >= 1 && s.lastMeterMs < t - (kMeterResendMs - 1))) {
                w.meter = level;
                s.lastMeter = level;
                s.lastMeterMs = t;
            }

            // A level the console cannot mean counts as the bottom; it never blocks the dead band.
            const double db = std::isnan(f->fader) ? -std::numeric_limits<double>::infinity() : f->fader;
            // Once the hand is off, the console's echoes of the move do not move the motor back.
            const bool handOn = s.touched && shown.faderTouched[static_cast<std::size_t>(i)];
            // After release, ReleaseHold may keep showing the released level until the console
            // confirms it.
            const double motorDb = handOn ? db : s.release.show(db, t);
            // kNoPosition forces a first send even during a hold; after that only a move beyond
            // the dead band outside a hold. Example: lastDb -10.0 and motorDb -10.1 differ by 0.1,
            // so nothing is sent.
            if (s.lastMcu == kNoPosition || (!hold && std::abs(motorDb - s.lastDb) > kDeadBandDb)) {
                const int position = _dbToMcu(motorDb, entity->curve);
                s.lastMcu = position;
                s.lastDb = motorDb;
                if (motor) {
                    w.fader = position;
                } else if (s.localMoveMs < t - (kLocalMoveGraceMs - 1)) {
                    s.pickedUp = false;
                    s.lastSurfacePos = -1;
                }
            }

            // Folded before it is cut: bytes cut first would split a character.
            std::string label = mcu::displayText(f->label, mcu::kCellWidth);
            // labelShown forces the first label out even when it equals the cached text.
            if (!s.labelShown || label != s.lastLabel) {
                s.labelShown = true;
                s.lastLabel = label;
                w.label = std::move(label);
            }
            std::string text = _fmtDb(db);
            // The ring position is recomputed only when the dB text changes.
            if (text != s.lastDbText) {
                s.lastDbText = text;
                w.dbText = std::move(text);
                w.ring = _dbToVPotPos(db);
            }

            // Marks the LED for sending on change or on a full resend; the cache is updated either
            // way.
            auto led = [full](bool value, bool& cache, std::optional<bool>& mark) {
                if (full || value != cache) mark = value;
                cache = value;
            };
            led(f->on, s.ledOn, w.ledOn);
            // PFL1 drives the solo LED when the fader has it; otherwise solo does, if present.
            led(f->hasPfl1 ? f->pfl1 : (f->hasSolo && f->solo), s.ledSolo, w.ledSolo);
            led(f->hasMute && f->mute, s.ledMute, w.ledMute);
            led(f->hasRecord && f->record, s.ledRec, w.ledRec);

            auto& c = colours[static_cast<std::size_t>(i)];
            // Red when on, turning blue in the odd phase if PFL1 is also set, so it blinks; blue
            // for PFL1 alone; green otherwise.
            if (f->on && (!f->pfl1 || !oddPhase))
                c = {127, 0, 0};
            else if (f->pfl1)
                c = {0, 0, 127};
            else
                c = {0, 127, 0};
        }

        // Colours go out as one message, sent when the hash of the whole set changes or on a full
        // resend.
        std::string key = _colorHash(colours);
        if (full || key != entity->colorKey) {
            entity->colorKey = std::move(key);
            sendColours = true;
        }
    }

    // Sending runs without the entity lock, and each kind is sent only if this surface has that
    // feature.
    for (int i = 0; i < kStrips; ++i) {
        const Work& w = work[static_cast<std::size_t>(i)];
        // A blanked strip: fader down, all four text cells empty, meter at zero, four LEDs off,
        // ring reset.
        if (w.clear) {
            if (motor) icon->setFader(i, 0);
            if (lcd) {
                icon->setChannelName(i, "");
                icon->setChannelValue(i, "");
                icon->setLowerChannelName(i, "");
                icon->setLowerChannelValue(i, "");
            }
            if (meters) icon->setMeterLevel(i, 0);
            // The LEDs are cleared whatever the surface's feature flags say.
            icon->setLed(note(kSelectBand, i), false);
            icon->setLed(note(kSoloBand, i), false);
            icon->setLed(note(kMuteBand, i), false);
            icon->setLed(note(kRecBand, i), false);
            if (rings) icon->setVPotRing(i, 6, IconControl::VPotMode::Dot);
            continue;
        }
        if (w.clearBrowse && lcd) icon->setLowerChannelName(i, "");
        if (w.fader && motor) icon->setFader(i, *w.fader);
        if (w.label && lcd) icon->setChannelValue(i, *w.label);
        if (w.dbText && lcd) icon->setLowerChannelValue(i, *w.dbText);
        if (w.ring && rings) icon->setVPotRing(i, *w.ring, IconControl::VPotMode::Wrap);
        if (w.meter && meters) icon->setMeterLevel(i, *w.meter);
        if (w.ledOn) icon->setLed(note(kSelectBand, i), *w.ledOn);
        if (w.ledSolo) icon->setLed(note(kSoloBand, i), *w.ledSolo);
        if (w.ledMute) icon->setLed(note(kMuteBand, i), *w.ledMute);
        if (w.ledRec) icon->setLed(note(kRecBand, i), *w.ledRec);
    }
    if (colors && sendColours) icon->setTrackColors(colours);
}
