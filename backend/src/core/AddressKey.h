#pragma once

#include <Poco/Net/IPAddress.h>

#include <string>

#include <sys/socket.h>

// What a table of remote addresses counts as one host: an IPv4 address, or an IPv6
// address's /64 (one host is handed a whole /64 and may use any address in it). An
// IPv4 address mapped into IPv6 counts as that IPv4 address; a link-local IPv6 address
// counts on its own, since every host on the link shares its /64. Every table that keys
// by address (pauses, turns, shares of places) keys by this.
std::string addressKey(const Poco::Net::IPAddress& address);
// The same for an address given as text; a text that is no address is its own key.
std::string addressKey(const std::string& address);
// True for 127.0.0.0/8, ::1 and 127.x mapped into IPv6.
bool loopbackAddress(const Poco::Net::IPAddress& address);
bool loopbackAddress(const std::string& address);
// The address of an accepted connection's peer. One of a family that cannot be read is
// the wildcard address: remote, all such peers one host, never loopback's rights.
Poco::Net::IPAddress peerAddress(const sockaddr_storage& peer);
