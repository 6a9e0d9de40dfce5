/*
 * Checks /api/events, the list of recent MIDI input events, with in-memory devices and a manual
 * clock that gives each event its time. The answer is a JSON array of objects holding the bytes,
 * the wall time in milliseconds, the device name and its port index. The port and since query
 * parameters filter that list.
 */
#include "support/ManualClock.h"
#include "web/EndpointFixture.h"

#include <gtest/gtest.h>

namespace {

class EventsEndpoint : public EndpointFixture {
protected:
    // A message from the named device, received at this wall time.
    void received(const std::string& device, std::int64_t ms, const Bytes& bytes) {
        // The clock is set before the injection so the event is stamped with ms; exactly one input
        // of that name must take the bytes.
        clock.setWallMs(ms);
        ASSERT_EQ(ports->inject(device, bytes), 1);
    }
    ManualClock clock;
};

constexpr std::int64_t kT = 1'700'000'000'000;

std::string event(const std::string& bytes, std::int64_t ms, const std::string& name, int port) {
    return R"({"bytes":[)" + bytes + R"(],"ms":)" + std::to_string(ms) + R"(,"name":")" + name + R"(","port":)" +
           std::to_string(port) + "}";
}

}  // namespace

TEST_F(EventsEndpoint, RecentEventsByPortAndTime) {
    // Desk becomes port 0 and Keys port 1, in the order they are added.
    device("Desk");
    device("Keys");
    usb.setClock(clock);
    received("Desk", kT + 10, {0x90, 60, 100});
    received("Keys", kT + 20, {0xB0, 7, 1});
    received("Desk", kT + 30, {0x80, 60, 0});
    serve();

    // Bytes are written in decimal, so 0x90, 60, 100 appear as 144,60,100.
    const std::string desk1 = event("144,60,100", kT + 10, "Desk", 0);
    const std::string keys = event("176,7,1", kT + 20, "Keys", 1);
    const std::string desk2 = event("128,60,0", kT + 30, "Desk", 0);
    const std::string all = "[" + desk1 + "," + keys + "," + desk2 + "]";
    const std::string since = std::to_string(kT + 10);
    // A negative, empty or unreadable port means all ports; leading digits count even with text
    // after them; a port with no device gives an empty list; since keeps only events strictly
    // after it; when port is given twice, the last one is used; and an unreadable or overlong port
    // placed before since leaves since unapplied.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", all},
        {"?port=-1", all},
        {"?port=-7", all},
        {"?port=", all},
        {"?port=0", "[" + desk1 + "," + desk2 + "]"},
        {"?port=0&since=" + since, "[" + desk2 + "]"},
        {"?since=" + since, "[" + keys + "," + desk2 + "]"},
        {"?since=" + std::to_string(kT + 30), "[]"},
        {"?port=1xyz", "[" + keys + "]"},
        {"?port=%201", "[" + keys + "]"},
        {"?port=9", "[]"},
        {"?port=300", "[]"},
        {"?port=abc&since=" + since, all},
        {"?since=" + since + "&port=abc", "[" + keys + "," + desk2 + "]"},
        {"?port=99999999999&since=" + since, all},
        {"?port=1&port=0", "[" + desk1 + "," + desk2 + "]"},
        {"?since=&port=1", "[" + keys + "]"},
    };
    for (const auto& [query, answer] : table) {
        // GET and POST must give the same answer.
        for (const char* method : {"GET", "POST"}) {
            const HttpReply r = web->call(method, "/api/events" + query);
            EXPECT_EQ(r.status, 200) << query;
            EXPECT_EQ(r.contentType, "application/json");
            EXPECT_EQ(r.body, answer) << method << " " << query;
        }
    }
}

TEST_F(EventsEndpoint, WithoutAUsbEndpoint) {
    // With no USB object the endpoint still answers 200 with an empty list, whatever the query.
    state.usb = nullptr;
    serve();
    for (const char* query : {"", "?port=0", "?port=-1", "?port=256"}) {
        const HttpReply r = web->get(std::string("/api/events") + query);
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.body, "[]") << query;
    }
}
