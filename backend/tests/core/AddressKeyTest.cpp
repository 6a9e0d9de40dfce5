#include "core/AddressKey.h"

#include <gtest/gtest.h>

TEST(AddressKey, HostsCountByIpv4AddressOrIpv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
        // Every host on a link shares fe80::/64.
        {"fe80::1", "fe80::2", false},
        {"not an address", "not an address", true},
        {"not an address", "not an address either", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addressKey(std::string(c.a)) == addressKey(std::string(c.b)), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(addressKey(Poco::Net::IPAddress("2001:db8:1:2::7")), addressKey(std::string("2001:db8:1:2::9")));
}

TEST(AddressKey, LoopbackIsAllOfItsRange) {
    for (const char* own : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackAddress(own)) << own;
    for (const char* other : {"10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1", "fe80::1", "localhost", ""})
        EXPECT_FALSE(loopbackAddress(other)) << other;
}
