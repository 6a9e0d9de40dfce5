#pragma once

#include "core/Clock.h"
#include "core/MidiSendTarget.h"
#include "midi/McuCodec.h"
#include "midi/MidiSurface.h"
#include "midi/ports/MidiPortLayer.h"
#include "midi/ports/OutputDrops.h"

#include <Poco/Logger.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MidiEventBus;

// The driver of one Mackie Control surface: decodes its input into callbacks,
// mirrors everything sent to it, and sends on a USB output of its own or to an
// RTP-MIDI peer. Outgoing messages other than meters and SysEx are published
// on the bus as event lines.
class IconControl : public MidiSurface {
public:
    using Bytes = std::vector<unsigned char>;

    // An MCU note number (button, LED or touch sensor).
    enum class Btn : std::uint8_t {};
    // The display mode of a V-Pot ring, 0 to 7.
    enum class VPotMode : std::uint8_t { Dot = 0, BoostCut = 1, Wrap = 2, Spread = 3 };
    using TrackColor = mcu::Colour;

    struct State {
        std::array<int, mcu::kFaders> faders{};
        std::array<bool, 256> leds{};
        std::array<std::uint8_t, mcu::kStrips> vpotPos{};
        std::array<std::uint8_t, mcu::kStrips> vpotMode{};
        std::array<bool, mcu::kStrips> faderTouched{};
        std::array<std::uint8_t, mcu::kStrips> meters{};
        std::array<TrackColor, mcu::kStrips> trackColors{};
        std::string lcdLine0 = std::string(mcu::kLineWidth, ' ');
        std::string lcdLine1 = std::string(mcu::kLineWidth, ' ');
        std::string lcdLine2 = std::string(mcu::kLineWidth, ' ');
        std::string lcdLine3 = std::string(mcu::kLineWidth, ' ');
        std::string timecode = std::string(mcu::kTimecodeWidth, ' ');
        bool outputOpen = false;
        int port = 0;
    };

    explicit IconControl(int usbOutPort, std::shared_ptr<MidiPortLayer> ports = midiPortLayer());
    ~IconControl() override;
    IconControl(const IconControl&) = delete;
    IconControl& operator=(const IconControl&) = delete;

    // --- transport
    bool openOutput();
    void closeOutput();
    void setRtpOutput(MidiSendTarget* server, int virtPort);
    bool reconnectTo(int usbOutIndex);
    bool reconnect();
    void setBus(MidiEventBus* eventBus, int port);
    void feedMidi(const Bytes& bytes) override;
    void sendRaw(std::initializer_list<unsigned char> bytes);
    void sendVec(const Bytes& bytes) override;
    std::uint64_t droppedMessages() override { return drops.total(); }
    void sendSysEx(const Bytes& payload);
    void _rtpPaceGap();
    State snapshot();
    std::array<int, mcu::kFaders> faderPositions() override;
    std::string outputPortName();
    // The output is open on a device that has gone since (a device of the same
    // name may be listed again): the surface no longer receives anything.
    bool outputLost();
    // What it sends reaches the surface: an RTP session, or an output open on a device
    // still there.
    bool connected();
    // The USB output this driver sends on; negative for a driver on an RTP virtual port.
    int usbOutputPort() const { return usbOutPort.load(); }
    // The clock of the pacing pauses and of the event lines' times (tests).
    void setClock(Clock& clock);

    // --- MCU output
    void setLed(Btn b, bool on);
    void clearAllLeds();
    void setVPotRing(int ring, int position, VPotMode mode);
    void clearVPotRings();
    void setFader(int strip, int value);
    void setMasterFader(int value);
    void setAllFaders(int value);
    void setDisplayLine(int line, const std::string& text);
    void setChannelName(int strip, const std::string& text);
    void setChannelValue(int strip, const std::string& text);
    void clearDisplay();
    void setLowerDisplayLine(int line, const std::string& text);
    void setLowerChannelName(int strip, const std::string& text);
    void setLowerChannelValue(int strip, const std::string& text);
    void clearLowerDisplay();
    void setTimecode(const std::string& text);
    void setMeterLevel(int strip, int level);
    void clearOverload(int strip);
    void clearAllMeters();
    void setChannelMeterMode(int strip, std::uint8_t mode);
    void setMeterLayout(bool vertical);
    void armMeters();
    void requestVersion();
    void mcuReset();
    void goOffline();
    void setTrackColors(const std::array<TrackColor, mcu::kStrips>& colors);
    void clearTrackColors();
    void initDevice();
    void resetToIdle();

    // Callbacks; assign them holding stateMutex. Called with no driver lock held.
    std::function<void(Btn, bool)> onButton;
    std::function<void(int, int)> onFader;
    std::function<void(int, int)> onVPot;
    std::function<void(int)> onJog;
    std::function<void()> onDeviceReady;
    std::mutex stateMutex;

private:
    void _handleSysEx(const mcu::Input& in);
    void _dispatch(const Bytes& message);
    void _publish(const Bytes& bytes);
    void _sendLedClear();
    void _setCell(int strip, const std::string& text, std::string State::*line, unsigned char base);
    void _setLowerCell(int strip, const std::string& text, std::string State::*line, unsigned char offset);

    std::shared_ptr<MidiPortLayer> ports;
    std::atomic<int> usbOutPort;
    std::mutex portNameMutex;
    std::string outPortName;
    std::unique_ptr<MidiOutputPort> output;
    OutputDrops drops;  // counted under outputMutex
    State state;
    MidiSendTarget* rtpServer = nullptr;
    int rtpVirtPort = -1;
    std::atomic<MidiEventBus*> bus{nullptr};
    std::atomic<int> busPort{-1};
    Poco::Logger& logger;
    std::mutex outputMutex;
    std::mutex inputMutex;  // guards framer
    MidiInputRule framer{MidiInputGate::kMaxSysEx};
    std::atomic<Clock*> clock{&Clock::system()};
};
