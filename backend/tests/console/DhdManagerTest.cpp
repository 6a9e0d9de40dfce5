#include "console/DhdManager.h"

#include <gtest/gtest.h>

TEST(DhdManager, SameHostAndTokenKeepEntryOtherwiseReplace) {
    DhdManager manager;
    const auto first = manager.getOrCreate("core1", "127.0.0.1:1", "t");
    ASSERT_TRUE(first.client);
    ASSERT_TRUE(first.bus);
    const auto again = manager.getOrCreate("core1", "127.0.0.1:1", "t");
    EXPECT_EQ(again.client, first.client);
    EXPECT_EQ(again.bus, first.bus);
    const auto retoken = manager.getOrCreate("core1", "127.0.0.1:1", "other");
    EXPECT_NE(retoken.client, first.client);
    EXPECT_NE(retoken.bus, first.bus);
    const auto other = manager.getOrCreate("core2", "127.0.0.1:1", "other");
    EXPECT_NE(other.client, retoken.client);
}
