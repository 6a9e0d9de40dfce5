#include "console/CoreClients.h"
#include "console/EmberManager.h"
#include "stores/ChannelIdStore.h"
#include "stores/SettingsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

// A core's channel ids go only when its console becomes another kind (its strips and
// favourites go then too); without a host, or removed and added again, its strips still
// name those channels.
TEST(CoreClients, AnEmberCoreKeepsItsChannelIdsUntilItBecomesAnotherKind) {
    TempDir dir;
    SettingsStore settings(dir.file("settings.json"));
    ChannelIdStore ids(dir.file("channel-ids.json"));
    EmberManager ember(&ids);
    const ChannelIdTable table{{{{1, 6}, "mixer/ch6", 5}}, 8};
    ASSERT_TRUE(ids.save("e1", table));

    ASSERT_TRUE(settings.upsert({"e1", "ember", "Desk", "", "", "ember", 0}));
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_EQ(ids.table("e1"), table) << "no host";
    ASSERT_TRUE(settings.remove("e1"));
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_EQ(ids.table("e1"), table) << "removed";

    ASSERT_TRUE(settings.upsert({"e1", "dhd", "Desk", "", "", "dhd", 0}));
    followStoredCore(settings, nullptr, &ember, "e1");
    EXPECT_FALSE(ids.table("e1")) << "another kind";
    EXPECT_FALSE(ChannelIdStore(dir.file("channel-ids.json")).table("e1")) << "and the file says so";
}
