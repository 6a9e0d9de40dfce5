#include "mapper/BackendMapper.h"

#include <chrono>

BackendMapper::BackendMapper(SettingsStore* settings_, MatrixStore* matrix_, DhdManager* dhd_, EmberManager* ember_,
                             std::shared_ptr<IconHolderMap> icons_, MidiEventBus* bus_, MidiUsb* usb_,
                             std::vector<RtpMidiServer*> rtpServers_, MidiRouter* router_, MidiIoWorker* io_)
    : settings(settings_), matrix(matrix_), dhd(dhd_), ember(ember_), icons(std::move(icons_)), bus(bus_), usb(usb_),
      rtpServers(std::move(rtpServers_)), router(router_), io(io_) {}

BackendMapper::~BackendMapper() { stop(); }

void BackendMapper::start() {
    refresh();
    stopFlag = false;
    timer = std::thread([this] { _timerLoop(); });
}

void BackendMapper::stop() {
    stopFlag = true;
    if (timer.joinable()) timer.join();
}

void BackendMapper::refresh() {
    if (!settings || !matrix) return;
}

void BackendMapper::reinitSurface(int) {}

void BackendMapper::_timerLoop() {
    // Sliced sleeps keep a stop visible within 10 ms.
    while (!stopFlag) {
        for (int slice = 0; slice < 10 && !stopFlag; ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stopFlag) break;
        _tick();
    }
}

void BackendMapper::_tick() {}
