/*
 * Drives one MCU-protocol surface: it keeps a mirror of what the surface shows and turns the
 * surface's input into callbacks. Output goes to an RTP server's virtual port once setRtpOutput
 * has set one, otherwise to a USB output opened by index from the port layer, and each message is
 * broadcast on the event bus first. Every setter checks its arguments, writes the mirrored State
 * under stateMutex, then sends, so snapshot reflects what was last sent. Incoming bytes are framed
 * under inputMutex, decoded, and handed to callbacks copied out under stateMutex and called with
 * no lock held. outputMutex guards the transport; a failed USB send closes the port and marks the
 * state closed.
 */
#include "midi/IconControl.h"

#include "core/EventLine.h"
#include "core/MidiEventBus.h"
#include "core/SurfaceModel.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <chrono>

namespace {

// Pause used by _rtpPaceGap between bursts of messages, only when output is RTP.
constexpr std::chrono::milliseconds kRtpPace{5};
// Name this client gives the USB output it opens.
constexpr const char* kLocalPortName = "libremidi output";

// Lower-case hex without a prefix, for the diagnostic log line.
std::string hex(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", value);
    return buf;
}

// Button notes whose raw bytes are logged as a warning on press and release.
bool isDiagNote(int note) { return (note >= 8 && note <= 15) || (note >= 24 && note <= 39); }

// Everything except empty messages, status bytes 0xD0 to 0xDF and the SysEx start and end bytes
// goes to the event bus.
bool isPublished(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return false;
    const unsigned char s = bytes[0];
    return (s & 0xF0) != 0xD0 && s != 0xF0 && s != 0xF7;
}

int clampInt(int value, int lo, int hi) { return std::clamp(value, lo, hi); }

// Channel strips only; the master fader is reached through setMasterFader.
bool validStrip(int strip) { return strip >= 0 && strip < mcu::kStrips; }

}  // namespace

IconControl::IconControl(int usbOutPort_, std::shared_ptr<MidiPortLayer> ports_)
    : ports(std::move(ports_)),
      usbOutPort(usbOutPort_),
      logger(Poco::Logger::get("IconControl")) {
    // The mirrored port starts as the USB output index and follows reconnectTo.
    state.port = usbOutPort_;
}

// Closing on destruction releases the USB port; an RTP output is only a pointer and is left as it
// is.
IconControl::~IconControl() { closeOutput(); }

// --- transport -----------------------------------------------------------------

bool IconControl::openOutput() {
    {
        // With an RTP server set only the state flag is raised; no USB port is opened.
        std::unique_lock<std::mutex> lock(outputMutex);
        if (rtpServer) {
            lock.unlock();
            std::lock_guard<std::mutex> stateLock(stateMutex);
            state.outputOpen = true;
            return true;
        }
    }
    const int index = usbOutPort.load();
    try {
        if (!ports) throw std::runtime_error("no MIDI port layer");
        const std::vector<std::string> names = ports->outputNames();
        // A stale index fails without touching the current output.
        if (index < 0 || index >= static_cast<int>(names.size())) {
            logger.error("IconControl: output port " + std::to_string(index) + " out of range");
            return false;
        }
        {
            // The name is stored before the open is tried, so it can name a port that then failed
            // to open.
            std::lock_guard<std::mutex> lock(portNameMutex);
            outPortName = names[static_cast<std::size_t>(index)];
        }
        MidiPortLayer::Opened<MidiOutputPort> opened = ports->openOutput(static_cast<unsigned>(index), kLocalPortName);
        if (!opened.port) {
            logger.error("IconControl: openOutput failed: " + opened.error);
            return false;
        }
        // The new port is swapped in under the lock and the previous one closed outside it, so
        // sends never wait on that close.
        std::unique_ptr<MidiOutputPort> previous;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            previous = std::move(output);
            output = std::move(opened.port);
        }
        if (previous) {
            try {
                previous->close();
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        logger.error(std::string("IconControl: openOutput failed: ") + e.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.outputOpen = true;
    }
    logger.information("IconControl: opened MIDI OUT port " + std::to_string(index));
    return true;
}

// Closes USB only; an RTP output stays set, and snapshot still reports it open.
void IconControl::closeOutput() {
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (output) {
            try {
                output->close();
            } catch (...) {
            }
            output.reset();
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    state.outputOpen = false;
}

// While server is non-null it takes precedence over any USB port in every send.
void IconControl::setRtpOutput(MidiSendTarget* server, int virtPort) {
    std::lock_guard<std::mutex> lock(outputMutex);
    rtpServer = server;
    rtpVirtPort = virtPort;
}

// Closes, moves to the new index, reopens, and on success initialises the device; a negative index
// changes nothing.
bool IconControl::reconnectTo(int index) {
    if (index < 0) return false;
    closeOutput();
    usbOutPort = index;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.port = index;
    }
    if (!openOutput()) return false;
    initDevice();
    return true;
}

// Takes the first output whose name passes isSurfaceMarkerName; none found, or a name-list error,
// returns false with the output closed.
bool IconControl::reconnect() {
    closeOutput();
    std::vector<std::string> names;
    try {
        if (!ports) throw std::runtime_error("no MIDI port layer");
        names = ports->outputNames();
    } catch (const std::exception& e) {
        logger.error(std::string("IconControl: reconnect error: ") + e.what());
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!isSurfaceMarkerName(name)) continue;
        logger.information("IconControl: reconnect -- found OUT port " + std::to_string(i) + ": " + name);
        return reconnectTo(static_cast<int>(i));
    }
    return false;
}

// Atomics, so sends and dispatch on other threads read them without a lock.
void IconControl::setBus(MidiEventBus* eventBus, int port) {
    bus.store(eventBus);
    busPort.store(port);
}

void IconControl::setClock(Clock& c) { clock.store(&c); }

// Framing runs under inputMutex so partial messages from calls on different threads are not mixed;
// dispatch runs after the lock is released.
void IconControl::feedMidi(const Bytes& bytes) {
    if (bytes.empty()) return;
    std::vector<Bytes> messages;
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        framer.read(bytes, [&](const Bytes& message) { messages.push_back(message); });
    }
    for (const Bytes& message : messages) _dispatch(message);
}

void IconControl::_dispatch(const Bytes& message) {
    const mcu::Input in = mcu::decode(message);
    using Kind = mcu::Input::Kind;
    // Both device SysEx kinds go to _handleSysEx and never reach the button or fader callbacks.
    if (in.kind == Kind::DeviceHello || in.kind == Kind::DeviceReady) {
        _handleSysEx(in);
        return;
    }
    // Copied under stateMutex and called unlocked, so a callback may call setters that take
    // stateMutex again.
    std::function<void(Btn, bool)> button;
    std::function<void(int, int)> faderCb;
    std::function<void(int, int)> vpot;
    std::function<void(int)> jog;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        button = onButton;
        faderCb = onFader;
        vpot = onVPot;
        jog = onJog;
    }
    switch (in.kind) {
        case Kind::Button: {
            if (isDiagNote(in.index))
                logger.warning("IconControl: diag raw msg port=" + std::to_string(busPort.load()) + " status=0x" +
                               hex(message[0]) + " note=0x" + hex(message[1]) + " vel=0x" + hex(message[2]) +
                               " pressed=" + (in.pressed ? "1" : "0"));
            // Touch notes update faderTouched before the button callback runs, so a snapshot taken
            // inside it already sees the change.
            if (in.index >= mcu::kFirstTouchNote && in.index < mcu::kFirstTouchNote + mcu::kStrips) {
                std::lock_guard<std::mutex> lock(stateMutex);
                state.faderTouched[static_cast<std::size_t>(in.index - mcu::kFirstTouchNote)] = in.pressed;
            }
            if (button) button(static_cast<Btn>(in.index), in.pressed);
            break;
        }
        case Kind::FaderOutOfRange:
            logger.warning("IconControl: ignoring Pitch Bend on out-of-range channel " + std::to_string(in.index) +
                           " (faders array covers 0-8)");
            break;
        case Kind::Fader: {
            {
                // The reported position is mirrored, so faderPositions reflects hand moves as well
                // as sends.
                std::lock_guard<std::mutex> lock(stateMutex);
                state.faders[static_cast<std::size_t>(in.index)] = in.value;
            }
            if (faderCb) faderCb(in.index, in.value);
            break;
        }
        case Kind::VPot:
            if (vpot) vpot(in.index, in.value);
            break;
        case Kind::Jog:
            if (jog) jog(in.value);
            break;
        default:
            break;
    }
}

void IconControl::_handleSysEx(const mcu::Input& in) {
    // Only the hello is logged, with its payload in hex; no reply is sent.
    if (in.kind == mcu::Input::Kind::DeviceHello) {
        std::string payload;
        for (unsigned char b : in.payload) {
            // Two hex digits, a space and the terminator fill the four bytes.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x ", b);
            payload += buf;
        }
        std::string source;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            source = rtpServer ? "RTP virt:" + std::to_string(rtpVirtPort) : "port " + std::to_string(usbOutPort.load());
        }
        logger.information("IconControl: MCU 14 01 received (" + source + ") payload=[" + payload +
                           "] -- no reply sent (device ID 0x14 needs none)");
    }
    // Hello and ready both reach onDeviceReady.
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ready = onDeviceReady;
    }
    if (ready) ready();
}

void IconControl::sendRaw(std::initializer_list<unsigned char> bytes) { sendVec(Bytes(bytes)); }

void IconControl::sendSysEx(const Bytes& payload) { sendVec(mcu::sysEx(payload)); }

// The bus gets the message before the transport, even when the send then fails or there is no
// output.
void IconControl::_publish(const Bytes& bytes) {
    MidiEventBus* target = bus.load();
    if (!target || !isPublished(bytes)) return;
    const auto ms = clock.load()->wallMs();
    target->broadcast(midiOutEventLine(ms, busPort.load(), bytes));
}

void IconControl::sendVec(const Bytes& bytes) {
    _publish(bytes);
    std::unique_lock<std::mutex> lock(outputMutex);
    // RTP errors are only logged; the RTP output stays set.
    if (rtpServer) {
        try {
            rtpServer->sendMidi(rtpVirtPort, bytes);
        } catch (const std::exception& e) {
            logger.warning(std::string("IconControl: RTP send failed: ") + e.what());
        } catch (...) {
            logger.warning("IconControl: RTP send failed");
        }
        return;
    }
    // Without an open USB output the message is dropped silently.
    if (!output) return;
    bool failed = false;
    try {
        // A drop-only error is counted and the port kept; any other non-empty error, or an
        // exception, marks the port failed.
        const std::string error = output->send(bytes);
        // No room for this one: the surface stays connected for the next.
        if (MidiOutputPort::dropOnly(error))
            drops.count(logger, "IconControl: USB OUT " + std::to_string(usbOutPort.load()), error, clock.load()->now());
        else failed = !error.empty();
    } catch (...) {
        failed = true;
    }
    if (!failed) return;
    // The port leaves the member under the lock, so later sends find no output while it closes.
    auto closing = std::move(output);
    lock.unlock();
    // Closing may wait for the output to drain: not with the lock every send takes.
    try {
        closing->close();
    } catch (...) {
    }
    closing.reset();
    {
        std::lock_guard<std::mutex> stateLock(stateMutex);
        state.outputOpen = false;
    }
    logger.warning("IconControl: send failed -- marking disconnected");
}

// Pacing applies only over RTP; USB messages go back to back.
void IconControl::_rtpPaceGap() {
    bool rtp;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        rtp = rtpServer != nullptr;
    }
    if (rtp) clock.load()->sleepFor(kRtpPace);
}

// RTP output counts as open whatever the flag says, since closeOutput only closes USB.
IconControl::State IconControl::snapshot() {
    bool rtp;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        rtp = rtpServer != nullptr;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    State copy = state;
    if (rtp) copy.outputOpen = true;
    return copy;
}

std::array<int, mcu::kFaders> IconControl::faderPositions() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state.faders;
}

std::string IconControl::outputPortName() {
    std::lock_guard<std::mutex> lock(portNameMutex);
    return outPortName;
}

// True only for a USB port that reports itself lost; false with no port or with RTP.
bool IconControl::outputLost() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return output && output->lost();
}

bool IconControl::connected() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return rtpServer != nullptr || (output && !output->lost());
}

// --- MCU output ------------------------------------------------------------------

void IconControl::setLed(Btn b, bool on) {
    // The note indexes the LED mirror, so values above 0x7F are refused before they are stored.
    const auto note = static_cast<unsigned>(b);
    if (note > 0x7F) return;  // not a note: it would not fit a data byte
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.leds[note] = on;
    }
    sendVec(mcu::led(static_cast<unsigned char>(note), on));
}

void IconControl::_sendLedClear() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.leds.fill(false);
    }
    // The whole mirror is cleared, but only the notes from ledClearNotes are sent.
    for (unsigned char note : mcu::ledClearNotes()) sendVec(mcu::led(note, false));
}

void IconControl::clearAllLeds() { _sendLedClear(); }

void IconControl::setVPotRing(int ring, int position, VPotMode mode) {
    const int m = static_cast<int>(mode);
    // An invalid ring or mode is ignored; a position above kRingMax is sent as kRingMax, one below
    // 0 as 0.
    if (ring < 0 || ring >= mcu::kStrips || m > mcu::kRingModeMax) return;
    position = clampInt(position, 0, mcu::kRingMax);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.vpotPos[static_cast<std::size_t>(ring)] = static_cast<std::uint8_t>(position);
        state.vpotMode[static_cast<std::size_t>(ring)] = static_cast<std::uint8_t>(m);
    }
    sendVec(mcu::ring(ring, m, position));
}

// Each ring is reset to the same position and mode 0, on the surface and in the mirror alike.
void IconControl::clearVPotRings() {
    for (int i = 0; i < mcu::kStrips; ++i) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state.vpotPos[static_cast<std::size_t>(i)] = 6;
            state.vpotMode[static_cast<std::size_t>(i)] = 0;
        }
        sendVec(mcu::ring(i, 0, 6));
    }
}

void IconControl::setFader(int strip, int value) {
    if (!validStrip(strip)) return;
    // Out-of-range values are clamped to 0..kFaderMax, not refused.
    value = clampInt(value, 0, mcu::kFaderMax);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.faders[static_cast<std::size_t>(strip)] = value;
    }
    sendVec(mcu::fader(strip, value));
}

void IconControl::setMasterFader(int value) {
    value = clampInt(value, 0, mcu::kFaderMax);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The master sits at index kStrips of the faders array, after the strips.
        state.faders[mcu::kStrips] = value;
    }
    sendVec(mcu::fader(mcu::kStrips, value));
}

// Every strip first, then the master through setMasterFader.
void IconControl::setAllFaders(int value) {
    value = clampInt(value, 0, mcu::kFaderMax);
    for (int i = 0; i < mcu::kStrips; ++i) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state.faders[static_cast<std::size_t>(i)] = value;
        }
        sendVec(mcu::fader(i, value));
    }
    setMasterFader(value);
}

void IconControl::setDisplayLine(int line, const std::string& text) {
    if (line < 0 || line > 1) return;
    const std::string shown = mcu::displayText(text, mcu::kLineWidth);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        (line == 0 ? state.lcdLine0 : state.lcdLine1) = shown;
    }
    sendVec(mcu::displayLine(line == 0 ? mcu::kLowerLineOffset : 0, shown));
}

// Replaces one strip's cell in the mirrored line and sends only that cell. Example: strip 2
// replaces characters from 2 * kCellWidth and is sent at base + 2 * kCellWidth; the mirrored line
// must reach that offset, since replace throws past its end.
void IconControl::_setCell(int strip, const std::string& text, std::string State::*line, unsigned char base) {
    if (!validStrip(strip)) return;
    const std::string cell = mcu::displayText(text, mcu::kCellWidth);
    const std::size_t at = mcu::kCellWidth * static_cast<std::size_t>(strip);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        (state.*line).replace(at, mcu::kCellWidth, cell);
    }
    sendVec(mcu::displayLine(static_cast<unsigned char>(base + at), cell));
}

void IconControl::setChannelName(int strip, const std::string& text) {
    _setCell(strip, text, &State::lcdLine0, mcu::kLowerLineOffset);
}

// Channel values go to lcdLine1 at offset 0.
void IconControl::setChannelValue(int strip, const std::string& text) { _setCell(strip, text, &State::lcdLine1, 0); }

void IconControl::clearDisplay() {
    setDisplayLine(0, std::string(mcu::kLineWidth, ' '));
    setDisplayLine(1, std::string(mcu::kLineWidth, ' '));
}

void IconControl::setLowerDisplayLine(int line, const std::string& text) {
    if (line < 0 || line > 1) return;
    const std::string shown = mcu::displayText(text, mcu::kLineWidth);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        (line == 0 ? state.lcdLine2 : state.lcdLine3) = shown;
    }
    sendVec(mcu::lowerDisplayLine(line == 0 ? 0 : mcu::kLowerLineOffset, shown));
}

// Unlike _setCell, the whole mirrored line is sent again after its cell is replaced, always at the
// line's offset.
void IconControl::_setLowerCell(int strip, const std::string& text, std::string State::*line, unsigned char offset) {
    if (!validStrip(strip)) return;
    const std::string cell = mcu::displayText(text, mcu::kCellWidth);
    std::string whole;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        (state.*line).replace(mcu::kCellWidth * static_cast<std::size_t>(strip), mcu::kCellWidth, cell);
        whole = state.*line;
    }
    sendVec(mcu::lowerDisplayLine(offset, whole));
}

void IconControl::setLowerChannelName(int strip, const std::string& text) {
    _setLowerCell(strip, text, &State::lcdLine2, 0);
}

void IconControl::setLowerChannelValue(int strip, const std::string& text) {
    _setLowerCell(strip, text, &State::lcdLine3, mcu::kLowerLineOffset);
}

void IconControl::clearLowerDisplay() {
    setLowerDisplayLine(0, std::string(mcu::kLineWidth, ' '));
    setLowerDisplayLine(1, std::string(mcu::kLineWidth, ' '));
}

// The normalised text is both stored and sent.
void IconControl::setTimecode(const std::string& text) {
    const std::string shown = mcu::normaliseTimecode(text);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.timecode = shown;
    }
    sendVec(mcu::timecode(shown));
}

void IconControl::setMeterLevel(int strip, int level) {
    if (!validStrip(strip)) return;
    // Levels are clamped to 0..kMeterMax, and the mirror keeps the clamped level.
    level = clampInt(level, 0, mcu::kMeterMax);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.meters[static_cast<std::size_t>(strip)] = static_cast<std::uint8_t>(level);
    }
    sendVec(mcu::meter(strip, level));
}

// Sends level 15 and leaves the mirror unchanged.
void IconControl::clearOverload(int strip) {
    if (!validStrip(strip)) return;
    sendVec(mcu::meter(strip, 15));
}

// For each strip, level 15 is sent, then the mirror is zeroed and 0 sent.
void IconControl::clearAllMeters() {
    for (int i = 0; i < mcu::kStrips; ++i) {
        sendVec(mcu::meter(i, 15));
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state.meters[static_cast<std::size_t>(i)] = 0;
        }
        sendVec(mcu::meter(i, 0));
    }
}

void IconControl::setChannelMeterMode(int strip, std::uint8_t mode) {
    if (!validStrip(strip)) return;
    sendVec(mcu::channelMeterMode(strip, mode));
}

void IconControl::setMeterLayout(bool vertical) { sendVec(mcu::meterLayout(vertical)); }

// Sets every strip's meter mode, then pauses if the output is RTP.
void IconControl::armMeters() {
    for (int i = 0; i < mcu::kStrips; ++i) sendVec(mcu::channelMeterMode(i, 0x07));
    _rtpPaceGap();
}

void IconControl::requestVersion() { sendVec(mcu::versionRequest()); }
void IconControl::mcuReset() { sendVec(mcu::reset()); }
void IconControl::goOffline() { sendVec(mcu::offline()); }

void IconControl::setTrackColors(const std::array<TrackColor, mcu::kStrips>& colors) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.trackColors = colors;
    }
    sendVec(mcu::trackColours(colors));
}

// Sends an all-zero colour set.
void IconControl::clearTrackColors() { setTrackColors({}); }

// Query, pause, meter modes, then a blank upper line; a later DeviceReady from the surface reaches
// onDeviceReady through _handleSysEx.
void IconControl::initDevice() {
    sendVec(mcu::deviceQuery());
    _rtpPaceGap();
    armMeters();
    setDisplayLine(0, std::string(mcu::kLineWidth, ' '));
    logger.information("IconControl: init query sent");
}

// Blanks every part of the surface with RTP pauses between groups; no pause separates the faders
// from the rings.
void IconControl::resetToIdle() {
    _rtpPaceGap();
    _sendLedClear();
    _rtpPaceGap();
    clearAllMeters();
    _rtpPaceGap();
    clearDisplay();
    _rtpPaceGap();
    clearLowerDisplay();
    _rtpPaceGap();
    setAllFaders(0);
    clearVPotRings();
    _rtpPaceGap();
    setTrackColors({});
    _rtpPaceGap();
}
