/*
 * Surface faders become Level commands, and strip buttons become On, Record, Pfl/Solo and Mute
 * commands. Each handler reads and updates the strip under the entity's lock, then sends to the
 * console after releasing it. A motor fader sends only while touched. A fader without a motor must
 * first be picked up near its last known position. Touch notes record the press and release that
 * gate motor faders.
 */
#include "mapper/BackendMapper.h"
#include "mapper/MapperShared.h"

#include "surfaces/IconHolderMap.h"

#include <cstdlib>

// Surface input: the faders and strip buttons become console commands.

using namespace mapper;

namespace {

// This is measured in fader position units, on the same 0 to 16383 scale as the laws.
constexpr int kPickUpWindow = 65;

}  // namespace

void BackendMapper::_onFader(const std::shared_ptr<SurfaceEntity>& entity, int strip, int position) {
    if (strip < 0 || strip >= kStrips) return;
    std::string coreId;
    int faderId;
    double db;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A blank strip stands for no channel: moving its fader moves nothing.
        if (!s.assigned || s.blanked) return;
        if (entity->motorFader) {
            if (!s.touched) return;
        } else if (!s.pickedUp) {
            // With no known position the target is the fader itself, so the first move picks up at
            // once.
            const int target = s.lastMcu == kNoPosition ? position : s.lastMcu;
            const int previous = s.lastSurfacePos;
            s.lastSurfacePos = position;
            const bool near = std::abs(position - target) < kPickUpWindow;
            // Example: with the target at 8000, a move from 7900 to 8100 crosses it and picks up
            // even though it is not within 65.
            const bool crossed = previous >= 0 && (previous < target) != (position < target);
            if (!near && !crossed) return;
            s.pickedUp = true;
        }
        coreId = s.coreId;
        faderId = s.faderId;
        db = _mcuToDb(position, entity->curve);
        if (entity->motorFader) s.release.moved(db);
        s.lastMcu = position;
        s.lastDb = db;
        s.localMoveMs = now();
    }
    // The level is sent outside the lock, with the ids copied while it was held.
    _coreSend(coreId, {faderId, ConsoleControl::Level}, db);
}

void BackendMapper::_setLed(const std::shared_ptr<SurfaceEntity>& entity, Btn btn, bool on) {
    if (!icons) return;
    if (auto icon = icons->get(entity->port.load())) icon->setLed(btn, on);
}

void BackendMapper::_onButton(const std::shared_ptr<SurfaceEntity>& entity, Btn btn, bool pressed) {
    const int n = static_cast<int>(btn);
    // The band is the note rounded down to a multiple of 8 and the strip is its low three bits:
    // note 26 is SELECT on strip 2, and notes 104 to 111 are touches.
    const int band = n & ~7;
    const int strip = n - band;
    if (band == kTouchBand) {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A release stays a hold until the sync has seen the fader untouched for three
        // ticks, so the motor does not chase console levels the hand has just left behind.
        if (pressed) s.touched = true;
        s.releaseTicks = 0;
        if (pressed) {
            s.release.touched();
        } else {
            s.touchReleaseMs = now();
            s.release.released(s.touchReleaseMs);
        }
        return;
    }
    // Releases of the non-touch buttons do nothing.
    if (!pressed) return;
    if (band == kVPotPushBand) {
        _onVPotPush(entity, strip);
        return;
    }
    if (band != kRecBand && band != kSoloBand && band != kMuteBand && band != kSelectBand) return;

    std::string coreId;
    int faderId;
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A blank strip lights nothing and sends nothing.
        if (!s.assigned || s.blanked) return;
        coreId = s.coreId;
        faderId = s.faderId;
        // SELECT inverts what its LED shows, not a fresh reading of the console.
        if (band == kSelectBand) on = s.ledOn = !s.ledOn;
    }
    if (band == kSelectBand) {
        _setLed(entity, btn, on);
        _coreSend(coreId, {faderId, ConsoleControl::On}, on);
        return;
    }

    DhdFader f;
    // REC, SOLO and MUTE toggle from a fresh reading of the console; if the fader cannot be read,
    // nothing is sent and the LED is left as it was.
    if (!_lookupFader(coreId, faderId, f)) return;
    switch (band) {
        case kRecBand:
            if (!f.hasRecord) return;
            _setLed(entity, btn, !f.record);
            _coreSend(coreId, {faderId, ConsoleControl::Record}, !f.record);
            break;
        case kSoloBand: {
            bool value;
            // PFL1 takes precedence over solo, and a fader with neither ignores the button.
            if (f.hasPfl1) {
                value = !f.pfl1;
                _coreSend(coreId, {faderId, ConsoleControl::Pfl}, value);
            } else if (f.hasSolo) {
                value = !f.solo;
                _coreSend(coreId, {faderId, ConsoleControl::Solo}, value);
            } else {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(entity->lock);
                entity->strips[static_cast<std::size_t>(strip)].ledSolo = value;
            }
            _setLed(entity, btn, value);
            break;
        }
        case kMuteBand:
            if (!f.hasMute) return;
            _setLed(entity, btn, !f.mute);
            _coreSend(coreId, {faderId, ConsoleControl::Mute}, !f.mute);
            break;
        default:
            break;
    }
}
