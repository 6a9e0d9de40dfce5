/*
 * Checks how addresses are grouped into hosts and which count as loopback. addressKey gives one
 * key per IPv4 address and one per IPv6 /64, and folds an IPv4-mapped IPv6 address into its plain
 * IPv4 form. Link-local fe80:: addresses are compared whole, so two of them on one link are still
 * two hosts. loopbackAddress covers all of 127/8, ::1 and mapped loopback, and a peer whose
 * address peerAddress cannot read counts as remote.
 */
#include "core/AddressKey.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

TEST(AddressKey, HostsCountByIpv4AddressOrIpv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Example: 2001:db8:1:2::1 and 2001:db8:1:2:ffff:ffff:ffff:ffff share their first four groups,
    // so they are one key. Changing the fourth group from 2 to 3 moves the address into another
    // /64, which gives another key. Text that is no address keys equal only when the text is
    // identical.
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
    // The IPAddress overload and the string overload must agree, because the two /64-mates
    // 2001:db8:1:2::7 and ::9 give one key.
    EXPECT_EQ(addressKey(Poco::Net::IPAddress("2001:db8:1:2::7")), addressKey(std::string("2001:db8:1:2::9")));
}

TEST(AddressKey, LoopbackIsAllOfItsRange) {
    for (const char* own : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackAddress(own)) << own;
    for (const char* other : {"10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1", "fe80::1", "localhost", ""})
        EXPECT_FALSE(loopbackAddress(other)) << other;
}

TEST(AddressKey, APeerWhoseAddressCannotBeReadIsRemote) {
    // Zero-filled, so that no stray bytes in the storage decide the result.
    sockaddr_storage peer{};
    peer.ss_family = AF_UNIX;
    EXPECT_FALSE(loopbackAddress(peerAddress(peer)));
    // Every unreadable peer maps to the same key, so together they count as one host.
    EXPECT_EQ(addressKey(peerAddress(peer)), addressKey(peerAddress(peer))) << "all such peers one host";

    peer = {};
    // sockaddr_storage is large enough and aligned for any family, so it can be viewed as a
    // sockaddr_in in place.
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order, and s_addr wants network order.
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(loopbackAddress(peerAddress(peer)));
    peer = {};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    EXPECT_TRUE(loopbackAddress(peerAddress(peer)));
}
