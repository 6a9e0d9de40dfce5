#include "core/MidiEventBus.h"

#include <gtest/gtest.h>

#include <thread>

TEST(MidiEventBus, BroadcastWithoutSubscribersDoesNothing) {
    MidiEventBus bus;
    bus.broadcast("{}");
}
