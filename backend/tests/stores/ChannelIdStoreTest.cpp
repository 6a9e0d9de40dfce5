#include "stores/ChannelIdStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

ChannelIdTable mixerOfThree() {
    return {{{{1, 1}, "mixer/ch1", 0}, {{1, 2}, "mixer/ch2", 1}, {{1, 3}, "mixer/ch3", 2}}, 3};
}

}  // namespace

// Each core's table is what the next start reads; a core the file does not name (a file of
// an earlier version, or none) has no table, and its ids are given as those versions did.
TEST(ChannelIdStoreTest, TheTableSurvivesARestartAndAnOlderFileWithoutItLoads) {
    TempDir dir;
    const std::string path = dir.file("channel-ids.json");
    {
        ChannelIdStore store(path);
        EXPECT_FALSE(store.table("e1")) << "no file yet";
        ASSERT_TRUE(store.save("e1", mixerOfThree()));
        ASSERT_TRUE(store.save("e2", {{{{2, 7}, "", 4}}, 9}));
        ASSERT_TRUE(store.save("gone", mixerOfThree()));
        ASSERT_TRUE(store.forget("gone"));
        ASSERT_TRUE(store.forget("never")) << "nothing to forget is no failure";
    }
    {
        ChannelIdStore store(path);
        EXPECT_EQ(store.table("e1"), mixerOfThree());
        const ChannelIdTable e2{{{{2, 7}, "", 4}}, 9};
        EXPECT_EQ(store.table("e2"), e2);
        EXPECT_FALSE(store.table("gone"));
        EXPECT_FALSE(store.table("other")) << "a core the file does not name";
    }

    // Hand-edited: a channel without a path or with an id given twice is left out, and the
    // next id never falls on an id in use.
    writeFile(path, R"({"cores":{"e1":{"next":1,"channels":[{"path":[1,1],"id":0},{"path":[1,2],"id":0},)"
                    R"({"path":[],"id":1},{"path":[1,4],"id":5},{"path":["x"],"id":6},{"id":7}]},"e3":[]}})");
    {
        ChannelIdStore store(path);
        const ChannelIdTable e1{{{{1, 1}, "", 0}, {{1, 4}, "", 5}}, 6};
        EXPECT_EQ(store.table("e1"), e1);
        EXPECT_FALSE(store.table("e3"));
    }
}

TEST(ChannelIdStoreTest, AnUnusableFileIsKeptAsideAndTheIdsAreGivenAgain) {
    for (const char* text : {"{\"cores\":", "[]", "{\"version\":1}"}) {
        TempDir dir;
        LogCapture logs{"ChannelIdStore"};
        const std::string path = dir.file("channel-ids.json");
        writeFile(path, text);
        ChannelIdStore store(path);
        EXPECT_FALSE(store.table("e1")) << text;
        EXPECT_EQ(dir.namesStartingWith("channel-ids.json.corrupt-").size(), 1u) << text;
        ASSERT_TRUE(store.save("e1", mixerOfThree()));
        EXPECT_EQ(ChannelIdStore(path).table("e1"), mixerOfThree()) << text;
    }
}

// A client that was replaced or removed may still be ending its discovery: its save must not
// bring back a table forgotten, nor overwrite its successor's.
TEST(ChannelIdStoreTest, OnlyTheLatestOwnerSavesAndAForgottenTableStaysForgotten) {
    TempDir dir;
    const std::string path = dir.file("channel-ids.json");
    ChannelIdStore store(path);
    const auto first = store.claim("e1");
    ASSERT_TRUE(store.save("e1", mixerOfThree(), first));
    const auto second = store.claim("e1");
    const ChannelIdTable later{{{{1, 1}, "mixer/ch1", 0}}, 3};
    EXPECT_TRUE(store.save("e1", {{}, 9}, first)) << "not made, and no failure";
    EXPECT_EQ(store.table("e1"), mixerOfThree());
    ASSERT_TRUE(store.save("e1", later, second));
    ASSERT_TRUE(store.forget("e1"));
    EXPECT_TRUE(store.save("e1", mixerOfThree(), second));
    EXPECT_FALSE(store.table("e1"));
    EXPECT_FALSE(ChannelIdStore(path).table("e1"));
}

// A removed core keeps only what something still names; with nothing named the table goes.
TEST(ChannelIdStoreTest, ARemovedCoreKeepsOnlyTheChannelsStillNamed) {
    TempDir dir;
    const std::string path = dir.file("channel-ids.json");
    ChannelIdStore store(path);
    ASSERT_TRUE(store.save("e1", mixerOfThree()));
    ASSERT_TRUE(store.save("e2", mixerOfThree()));
    ASSERT_TRUE(store.keepNamed("e1", {1, 7}));
    const ChannelIdTable named{{{{1, 2}, "mixer/ch2", 1}}, 3};
    EXPECT_EQ(store.table("e1"), named);
    ASSERT_TRUE(store.keepNamed("e2", {}));
    EXPECT_FALSE(store.table("e2"));
    EXPECT_EQ(store.cores(), std::vector<std::string>{"e1"});
    EXPECT_EQ(readFile(path).find("\"e2\""), std::string::npos) << readFile(path);
}
