/*
 * Checks that /api/status answers a GET, a DELETE with a query string and a POST the same way:
 * status 200, a JSON body with this machine's serial and a fixed version, and no cross-origin
 * header. This holds even when the first two requests race.
 */
#include "support/WebTestServer.h"
#include "web/MachineSerial.h"

#include <gtest/gtest.h>

#include <future>

TEST(StatusEndpoint, VersionAndSerialForAnyMethod) {
    WebTestServer web{AppState{}};
    // The first requests of the process arrive together.
    auto first = std::async(std::launch::async, [&] { return web.get("/api/status"); });
    auto second = std::async(std::launch::async, [&] { return web.call("DELETE", "/api/status?x=1"); });
    const std::string expected = R"({"serial":")" + machineserial::serial() + R"(","version":"35.0924"})";
    for (const HttpReply& r : {first.get(), second.get(), web.post("/api/status", "{}")}) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, expected);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }
}
