#include "mapper/BackendMapper.h"

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kTick{100};

}  // namespace

BackendMapper::BackendMapper(SettingsStore* settings_, MatrixStore* matrix_, DhdManager* dhd_, EmberManager* ember_,
                             std::shared_ptr<IconHolderMap> icons_, MidiEventBus* bus_, MidiUsb* usb_,
                             std::vector<RtpMidiServer*> rtpServers_, MidiRouter* router_, MidiIoWorker* io_,
                             Clock& clock_)
    : settings(settings_), matrix(matrix_), dhd(dhd_), ember(ember_), icons(std::move(icons_)), bus(bus_), usb(usb_),
      rtpServers(std::move(rtpServers_)), router(router_), io(io_), clock(clock_) {}

BackendMapper::~BackendMapper() { stop(); }

void BackendMapper::start() {
    refresh();
    stopFlag = false;
    timerWake.reset();
    timer = std::thread([this] { _timerLoop(); });
}

void BackendMapper::stop() {
    stopFlag = true;
    timerWake.stop();
    if (timer.joinable()) timer.join();
}

void BackendMapper::refresh() {
    if (!settings || !matrix) return;
}

void BackendMapper::reinitSurface(int) {}

void BackendMapper::_timerLoop() {
    while (!stopFlag && timerWake.waitFor(clock, kTick)) {
        if (stopFlag) break;
        _tick();
    }
}

void BackendMapper::_tick() {}
