#include "stores/ChannelIdStore.h"
#include "stores/MatrixStore.h"
#include "support/HttpCall.h"
#include "support/NodeEmberProvider.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace std::chrono_literals;

namespace {

// The ids channel-ids.json holds for each core; empty when the file cannot be read.
std::map<std::string, std::set<std::int32_t>> storedIds(const std::string& path) {
    std::map<std::string, std::set<std::int32_t>> out;
    try {
        for (const auto& [coreId, table] : ChannelIdStore::parse(readFile(path)))
            for (const auto& ch : table.channels) out[coreId].insert(ch.id);
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

// Two Ember+ cores on one provider of four channels, and the table of a core removed while the
// service did not run. A removed core's table goes from channel-ids.json, but for the ids a
// favourite or a preset still names; the old core's goes at the start.
TEST(EmberCoreRemovalService, ARemovedCoresChannelIdsGoButThoseStillNamed) {
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data + "/Presets").createDirectories();
    PrivateNamespace ns(library.path());
    std::unique_ptr<NodeEmberProvider> provider;
    ns.runInNetwork([&] { provider = std::make_unique<NodeEmberProvider>(4, false); });
    const std::string host = provider->hostPort();
    writeFile(data + "/settings.json", R"({"cores":[{"id":"e1","host":")" + host +
                                           R"(","connMode":"ember"},{"id":"e2","host":")" + host +
                                           R"(","connMode":"ember"}]})");
    writeFile(data + "/matrix.json", MatrixStore::toText({}, {{"e2", 1}}));
    writeFile(data + "/Presets/show.json", MatrixStore::toText({{"e2", 3, "usb", "Desk", 0}}, {}));
    writeFile(data + "/channel-ids.json", ChannelIdStore::toText({{"old", {{{{1, 1}, "mixer/ch1", 0}}, 1}}}));
    const std::string ids = data + "/channel-ids.json";

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, 30s)) << svc.stderrText();
    const std::set<std::int32_t> all{0, 1, 2, 3};
    ASSERT_TRUE(waitUntil([&] {
        const auto stored = storedIds(ids);
        return stored.size() == 2 && stored.count("e1") && stored.at("e1") == all && stored.count("e2") &&
               stored.at("e2") == all;
    })) << readFile(ids) << svc.stderrText();

    ns.runInNetwork([&] {
        for (const char* path : {"/api/cores/e1", "/api/cores/e2"})
            EXPECT_EQ(httpCall("127.0.0.1", 9151, {"DELETE", path, "", {}, {}}).status, 200) << path;
    });
    const std::map<std::string, std::set<std::int32_t>> named{{"e2", {1, 3}}};
    EXPECT_TRUE(waitUntil([&] { return storedIds(ids) == named; })) << readFile(ids);

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(15s), 0) << svc.stderrText();
    EXPECT_EQ(storedIds(ids), named) << readFile(ids);
}
