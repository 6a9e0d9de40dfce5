/*
 * Matches MIDI port names against the fixed lists in kSurfaceModel. A model prefix must start the
 * name, while a marker, bridge or network part may appear anywhere in it. All matches are
 * case-sensitive.
 */
#include "core/SurfaceModel.h"

namespace {

// True on the first part found inside name; false for an empty list.
template <std::size_t N>
bool containsAny(std::string_view name, const std::array<std::string_view, N>& parts) {
    for (std::string_view part : parts)
        if (name.find(part) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// rfind(prefix, 0) only looks at position 0, so this is a prefix test: "iCON P1-M" matches, "My
// iCON P1" does not.
bool isIconSurfaceName(const std::string& name) {
    for (std::string_view prefix : kSurfaceModel.fullModelPrefixes)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

bool isSurfaceMarkerName(std::string_view name) { return containsAny(name, kSurfaceModel.nameMarkers); }

bool isBridgeOutputName(std::string_view name) { return containsAny(name, kSurfaceModel.bridgeOutputMarkers); }

bool isNetworkInputName(std::string_view name) { return containsAny(name, kSurfaceModel.networkInputMarkers); }
