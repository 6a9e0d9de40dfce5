#include "app/MidiService.h"

#include "app/UseCases.h"
#include "core/MidiEventBus.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "support/BusLines.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Every change of the matrix, by the stores' own operations or by loading a
// preset, puts one {"type":"matrix"} line on the bus; a refused change puts none.
TEST(MatrixChangeLine, EveryChangeOfTheMatrixIsOneLineOnTheBus) {
    auto bus = std::make_shared<MidiEventBus>();
    TempDir dir;
    MatrixStore matrix(dir.file("matrix.json"));
    MapperPresetStore presets(dir.file("Presets"));
    matrix.onChange = MidiService::matrixChangedNotifier(bus.get());
    BusLines lines(bus);
    const std::string line = R"({"type":"matrix"})";

    ASSERT_TRUE(matrix.connect({"core", 1, "usb", "Desk", 0}));
    EXPECT_EQ(lines.next(), line);
    ASSERT_TRUE(matrix.disconnect("core", 1, "usb", "Desk", 0));
    EXPECT_EQ(lines.next(), line);
    EXPECT_FALSE(matrix.connect({"core", 2, "usb", "Desk", 9})) << "strip 9 does not exist";
    ASSERT_TRUE(presets.save("Morning", {{"core", 3, "usb", "Desk", 1}}, {}));
    ASSERT_EQ(loadMapperPreset(presets, matrix, nullptr, nullptr, "Morning"), PresetLoad::Loaded);
    EXPECT_EQ(lines.next(), line);
    EXPECT_EQ(lines.next(100ms), std::nullopt) << "one line per change, none for a refused one";

    MidiService::matrixChangedNotifier(nullptr)();  // without a bus: nothing, and no failure
}

}  // namespace
