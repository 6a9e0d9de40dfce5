#pragma once

#include <string_view>

// The closed sets of names the code decides on. Stores keep kinds and route
// targets as the texts they were given (what a file holds loads and is given
// back), the APIs take an endpoint kind only from its set; the code turns a text
// into one of these once, at the place it decides, and turns these into text
// only at the JSON and file edges.

// The kind of a named MIDI endpoint: "usb" names a USB port by its base name,
// "rtp" an RTP-MIDI peer by its session name; any other text is Other.
enum class EndpointKind { Usb, Rtp, Other };
EndpointKind endpointKind(std::string_view text);
// "usb" or "rtp"; empty for Other.
std::string_view endpointKindText(EndpointKind kind);

// Where a surface record sends its surface: "Mapper", "No Routing", or another text.
enum class RouteTarget { Mapper, NoRouting, Other };
RouteTarget routeTarget(std::string_view text);
// "Mapper" or "No Routing"; empty for Other.
std::string_view routeTargetText(RouteTarget target);

// A peer in an RTP-MIDI endpoint's list: live, or held while it is invited again.
enum class PeerState { Connected, Connecting, Disconnected };
// "connected", "connecting" or "disconnected".
std::string_view peerStateText(PeerState state);
