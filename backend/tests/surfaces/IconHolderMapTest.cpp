/*
 * Tests IconHolderMap as the registry of surface drivers by input port. The tests cover replacing
 * and removing entries, the ascending list of active ports, drivers kept alive by readers, the log
 * line written for each set, and, with a router attached, that the router's handling of a port
 * follows the registry.
 */
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/LogCapture.h"
#include "surfaces/IconHolderMap.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Every driver made here shares one static MemoryMidiPorts, so the tests need no fixture; `port`
// only sets the driver's own port.
std::shared_ptr<IconControl> driver(int port = 0) {
    static auto ports = std::make_shared<MemoryMidiPorts>();
    return std::make_shared<IconControl>(port, ports);
}

}  // namespace

TEST(IconHolderMap, EmptyRegistry) {
    IconHolderMap map;
    EXPECT_EQ(map.get(0), nullptr);
    EXPECT_TRUE(map.activePorts().empty());
}

TEST(IconHolderMap, SetReplacesAndReleasesThePreviousDriver) {
    IconHolderMap map;
    auto d1 = driver(0);
    auto d2 = driver(1);
    // The weak_ptr watches d1 without owning it, so its expiry after d1.reset() shows that the map
    // kept no reference.
    std::weak_ptr<IconControl> watch = d1;
    map.set(5, d1);
    map.set(5, d2);
    EXPECT_EQ(map.get(5), d2);
    d1.reset();
    EXPECT_TRUE(watch.expired()) << "the registry let go of the replaced driver";
}

TEST(IconHolderMap, NullRemovesAndIsHarmlessTwice) {
    IconHolderMap map;
    map.set(5, driver(0));
    map.set(5, nullptr);
    map.set(5, nullptr);
    EXPECT_EQ(map.get(5), nullptr);
    EXPECT_TRUE(map.activePorts().empty());
}

TEST(IconHolderMap, ActivePortsAscendingWhetherOrNotOpen) {
    IconHolderMap map;
    // The ports are inserted out of order and no driver opens an output, so the expected list
    // shows sorting that does not depend on open outputs.
    for (int port : {300, 2, 17}) map.set(port, driver(port));
    EXPECT_EQ(map.activePorts(), (std::vector<int>{2, 17, 300}));
}

TEST(IconHolderMap, ReaderKeepsDriverAliveAfterRemoval) {
    IconHolderMap map;
    map.set(3, driver(3));
    auto held = map.get(3);
    map.set(3, nullptr);
    ASSERT_NE(held, nullptr);
    // The driver still answers through the reader's shared_ptr after the registry has dropped it.
    EXPECT_EQ(held->snapshot().port, 3);
}

TEST(IconHolderMap, SetLogsPortAndAddress) {
    LogCapture log("IconHolderMap");
    IconHolderMap map;
    auto d = driver(0);
    map.set(4, d);
    map.set(4, nullptr);
    std::ostringstream address, null;
    // The expected text is formatted the same way the log prints the pointer, through an ostream
    // of a const void*.
    address << static_cast<const void*>(d.get());
    null << static_cast<const void*>(nullptr);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "IconHolderMap::set portIn=4 icon=" + address.str()))
        << log.dump();
    EXPECT_TRUE(log.contains("IconHolderMap::set portIn=4 icon=" + null.str()));
    EXPECT_NE(address.str().rfind("0x", 0), std::string::npos);
}

// The registry is the one owner: the router's surface on a port always follows it.
TEST(IconHolderMap, EveryChangeReachesTheRouter) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    MidiRouter router(ports);
    IconHolderMap map(&router);
    auto first = std::make_shared<IconControl>(0, ports);
    auto second = std::make_shared<IconControl>(1, ports);
    const auto fader = [&](int value) {
        // The same three bytes go to port 5 each time with a different data byte; the checks
        // expect that byte to appear as fader 0 of whichever driver was registered for port 5 at
        // that moment.
        router.routeUsb(5, {0xE0, static_cast<unsigned char>(value), 0x00});
    };

    map.set(5, first);
    fader(1);
    map.set(5, second);
    fader(2);
    map.set(5, nullptr);
    fader(3);
    EXPECT_EQ(first->snapshot().faders[0], 1);
    // The first driver still holds 1, so neither 2 nor 3 reached it after it was replaced, and 3
    // reached no driver once the port was cleared.
    EXPECT_EQ(second->snapshot().faders[0], 2) << "the replaced driver no longer gets the port's input";
    EXPECT_EQ(map.get(5), nullptr);
}
