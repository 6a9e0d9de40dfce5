#include "core/AddressKey.h"

#include <cstring>

#include <netinet/in.h>

namespace {

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) as the IPv4 address it carries.
Poco::Net::IPAddress unmapped(const Poco::Net::IPAddress& address) {
    if (address.family() != Poco::Net::IPAddress::IPv6 || !address.isIPv4Mapped()) return address;
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return Poco::Net::IPAddress(bytes + 12, 4);
}

}  // namespace

std::string addressKey(const Poco::Net::IPAddress& given) {
    const Poco::Net::IPAddress address = unmapped(given);
    // Every host on a link shares fe80::/64: there each address counts on its own.
    if (address.family() == Poco::Net::IPAddress::IPv4 || address.isLinkLocal()) return address.toString();
    // Only the first 8 bytes, the /64 prefix, are kept and the rest stay zero, so
    // 2001:db8:1:2:aa:bb:cc:dd and 2001:db8:1:2::7 both key as "2001:db8:1:2::/64".
    unsigned char bytes[16] = {};
    std::memcpy(bytes, address.addr(), 8);
    return Poco::Net::IPAddress(bytes, sizeof bytes).toString() + "/64";
}

std::string addressKey(const std::string& address) {
    Poco::Net::IPAddress parsed;
    if (!Poco::Net::IPAddress::tryParse(address, parsed)) return address;
    return addressKey(parsed);
}

bool loopbackAddress(const Poco::Net::IPAddress& address) { return unmapped(address).isLoopback(); }

bool loopbackAddress(const std::string& address) {
    Poco::Net::IPAddress parsed;
    return Poco::Net::IPAddress::tryParse(address, parsed) && loopbackAddress(parsed);
}

Poco::Net::IPAddress peerAddress(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return Poco::Net::IPAddress(&v4.sin_addr, sizeof v4.sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return Poco::Net::IPAddress(&v6.sin6_addr, sizeof v6.sin6_addr);
    }
    return Poco::Net::IPAddress();
}
