#pragma once

#include <array>
#include <string>
#include <string_view>

// What the service knows of the control surfaces it drives, in one table that
// every name match and every model-specific frame reads.
struct SurfaceModelFacts {
    // Parts of a MIDI port name that mark a surface ("iCON P1-M", "Desk P1X").
    std::array<std::string_view, 3> nameMarkers;
    // Name prefixes of the models with motor faders that are driven fully:
    // display texts, meters, V-Pot rings and strip colours.
    std::array<std::string_view, 2> fullModelPrefixes;
    // Parts of an output name of a network MIDI bridge, probed for a surface behind it.
    std::array<std::string_view, 2> bridgeOutputMarkers;
    // Parts of an input name of a network MIDI session, whose recent activity may be a surface.
    std::array<std::string_view, 3> networkInputMarkers;
    // The Mackie Control device id of the main display, buttons and faders.
    unsigned char mcuDeviceId;
    // After F0: the manufacturer bytes and device id of the second display's frame.
    std::array<unsigned char, 4> secondDisplayHeader;
    // After F0: the manufacturer bytes and device ids of the strip colour frame.
    std::array<unsigned char, 5> colourHeader;
};

inline constexpr SurfaceModelFacts kSurfaceModel{
    {"iCON", "P1-X", "P1X"},
    {"iCON P1", "iCON V1"},
    {"rtp-mini", "rtpMIDI"},
    {"HST", "Network", "Session"},
    0x14,
    {0x00, 0x00, 0x67, 0x15},
    {0x00, 0x02, 0x4E, 0x16, 0x14},
};

// True for the iCON surfaces with motor faders that the service drives fully.
bool isIconSurfaceName(const std::string& name);
// A port name that marks a control surface.
bool isSurfaceMarkerName(std::string_view name);
// An output name of a network MIDI bridge.
bool isBridgeOutputName(std::string_view name);
// An input name of a network MIDI session.
bool isNetworkInputName(std::string_view name);
