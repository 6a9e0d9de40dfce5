/*
 * Converts the endpoint enums to and from their texts using one table of value and name pairs per
 * enum. Text that matches no entry becomes the enum's Other value, and a value with no entry
 * becomes an empty view.
 */
#include "core/Endpoint.h"

#include <array>
#include <utility>

namespace {

template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<EndpointKind, 2> kKinds{{{EndpointKind::Usb, "usb"}, {EndpointKind::Rtp, "rtp"}}};
constexpr Names<RouteTarget, 2> kTargets{{{RouteTarget::Mapper, "Mapper"}, {RouteTarget::NoRouting, "No Routing"}}};
constexpr Names<PeerState, 3> kPeerStates{
    {{PeerState::Connected, "connected"}, {PeerState::Connecting, "connecting"}, {PeerState::Disconnected, "disconnected"}}};

template <typename E, std::size_t N>
E valueOf(const Names<E, N>& names, std::string_view text, E other) {
    // Matching is exact and case-sensitive, so "USB" gives Other.
    for (const auto& [value, name] : names)
        if (name == text) return value;
    return other;
}

template <typename E, std::size_t N>
std::string_view textOf(const Names<E, N>& names, E value) {
    // Other has no entry in either table, so it reaches this empty result.
    for (const auto& [known, name] : names)
        if (known == value) return name;
    return {};
}

}  // namespace

EndpointKind endpointKind(std::string_view text) { return valueOf(kKinds, text, EndpointKind::Other); }

std::string_view endpointKindText(EndpointKind kind) { return textOf(kKinds, kind); }

RouteTarget routeTarget(std::string_view text) { return valueOf(kTargets, text, RouteTarget::Other); }

std::string_view routeTargetText(RouteTarget target) { return textOf(kTargets, target); }

// Every PeerState has an entry in the table, so the result is never empty.
std::string_view peerStateText(PeerState state) { return textOf(kPeerStates, state); }
