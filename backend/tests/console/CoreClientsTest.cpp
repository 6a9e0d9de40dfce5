#include "console/CoreClients.h"
#include "console/EmberManager.h"
#include "stores/ChannelIdStore.h"
#include "stores/SettingsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

// A core's channel ids go when its console becomes another kind (its strips and favourites
// go then too). Without a host it keeps them; removed, it keeps those a strip, favourite or
// preset still names, should it come back, and nothing else.
TEST(CoreClients, AnEmberCoresChannelIdsGoWithAnotherKindAndWithItsRemovalAllButThoseNamed) {
    TempDir dir;
    SettingsStore settings(dir.file("settings.json"));
    ChannelIdStore ids(dir.file("channel-ids.json"));
    std::set<std::int32_t> named{5};
    EmberManager ember(&ids, [&](const std::string& coreId) {
        return coreId == "e1" ? named : std::set<std::int32_t>{};
    });
    const ChannelIdTable table{{{{1, 6}, "mixer/ch6", 5}, {{1, 7}, "mixer/ch7", 6}}, 8};
    ASSERT_TRUE(ids.save("e1", table));

    ASSERT_TRUE(settings.upsert({"e1", "ember", "Desk", "", "", "ember", 0}));
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_EQ(ids.table("e1"), table) << "no host";
    ASSERT_TRUE(settings.remove("e1"));
    followStoredCore(settings, nullptr, &ember, "e1");
    const ChannelIdTable stillNamed{{{{1, 6}, "mixer/ch6", 5}}, 8};
    EXPECT_EQ(ids.table("e1"), stillNamed) << "removed while a strip names ch6";
    named.clear();
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_FALSE(ids.table("e1")) << "removed, nothing named";
    EXPECT_EQ(readFile(dir.file("channel-ids.json")).find("\"e1\""), std::string::npos);

    ASSERT_TRUE(ids.save("e1", table));
    ASSERT_TRUE(settings.upsert({"e1", "dhd", "Desk", "", "", "dhd", 0}));
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_FALSE(ids.table("e1")) << "another kind";
    EXPECT_FALSE(ChannelIdStore(dir.file("channel-ids.json")).table("e1")) << "and the file says so";
}

// Tables of cores removed while the service did not run go at its start.
TEST(CoreClients, TheStartForgetsTheChannelIdsOfCoresNoLongerStored) {
    TempDir dir;
    SettingsStore settings(dir.file("settings.json"));
    ChannelIdStore ids(dir.file("channel-ids.json"));
    EmberManager ember(&ids);
    const ChannelIdTable table{{{{1, 6}, "mixer/ch6", 5}}, 8};
    for (const char* coreId : {"kept", "gone1", "gone2"}) ASSERT_TRUE(ids.save(coreId, table));
    ASSERT_TRUE(settings.upsert({"kept", "ember", "Desk", "", "", "ember", 0}));
    followStoredCores(settings, nullptr, &ember);
    EXPECT_EQ(ids.cores(), std::vector<std::string>{"kept"});
    EXPECT_EQ(ChannelIdStore(dir.file("channel-ids.json")).cores(), std::vector<std::string>{"kept"});
}
