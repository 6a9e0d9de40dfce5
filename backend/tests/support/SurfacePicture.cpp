/*
 * Records what the IconControl driver sends on an in-memory MIDI output when opened, split into
 * its initialisation and the idle picture that follows. Also compares received message lists
 * against an expected prefix and builds a readable report of the first difference.
 */
#include "support/SurfacePicture.h"

#include "midi/IconControl.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/HexBytes.h"

#include <string>

SurfacePicture surfaceStartPicture() {
    auto ports = std::make_shared<MemoryMidiPorts>();
    ports->addOutput("surface");
    IconControl driver(0, ports);
    SurfacePicture picture;
    // If the output cannot be opened, the picture comes back empty with initCount 0.
    if (!driver.openOutput()) return picture;
    driver.initDevice();
    // The count is taken between initDevice and resetToIdle, so it marks exactly where
    // initialisation ends.
    picture.initCount = ports->sent().size();
    driver.resetToIdle();
    for (const auto& sent : ports->sent()) picture.messages.push_back(sent.bytes);
    return picture;
}

std::string startsWith(const std::vector<std::vector<unsigned char>>& got,
                       const std::vector<std::vector<unsigned char>>& expected) {
    std::size_t i = 0;
    while (i < expected.size() && i < got.size() && got[i] == expected[i]) ++i;
    // When got is shorter than expected, i stops at got.size() and the report marks the missing
    // entries with a dash.
    if (i == expected.size()) return {};
    std::string text = "message " + std::to_string(i) + " of " + std::to_string(expected.size()) + " differs (" +
                       std::to_string(got.size()) + " received)\n";
    // Shows up to 3 messages before the difference and 8 rows in all; e.g. a difference at index 5
    // prints rows 2 to 9, stopping early once both lists run out.
    const std::size_t from = i < 3 ? 0 : i - 3;
    for (std::size_t k = from; k < from + 8 && (k < got.size() || k < expected.size()); ++k)
        text += std::to_string(k) + ": got " + (k < got.size() ? toHex(got[k]) : "-") + "  expected " +
                (k < expected.size() ? toHex(expected[k]) : "-") + "\n";
    return text;
}
