#include "console/QuickAck.h"

#include <Poco/Net/StreamSocket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

void acknowledgeAtOnce(Poco::Net::StreamSocket& socket) {
    const int on = 1;
    // A socket that refuses only keeps the kernel's usual pace.
    ::setsockopt(socket.impl()->sockfd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}
