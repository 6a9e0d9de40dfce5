#pragma once

#include <netinet/in.h>

#include <cstdint>

// 127.0.0.1 at `port`, for the test peers that dial or listen with plain sockets.
inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
