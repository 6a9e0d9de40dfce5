#include "support/SlowClients.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>

SlowClients::SlowClients(const std::string& host, uint16_t port, int count, Kind kind,
                         std::chrono::milliseconds period) {
    const Poco::Net::SocketAddress address(host, port);
    const std::string head = "GET /api/me HTTP/1.1\r\nHost: " + address.toString() + "\r\n";
    for (int i = 0; i < count; ++i) {
        try {
            Poco::Net::StreamSocket socket;
            socket.connect(address, Poco::Timespan(5, 0));
            const std::string first = kind == Kind::Trickle ? head : head + "\r\n";
            socket.sendBytes(first.data(), static_cast<int>(first.size()));
            sockets.push_back(socket);
        } catch (const Poco::Exception&) {
            // Refused or closed: the server chose not to serve it.
        }
    }
    if (kind == Kind::Trickle) sender = std::thread([this, period] { trickle(period); });
}

SlowClients::~SlowClients() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    if (sender.joinable()) sender.join();
    for (auto& socket : sockets) {
        try {
            socket.close();
        } catch (const Poco::Exception&) {
        }
    }
}

void SlowClients::trickle(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!cv.wait_for(lock, period, [this] { return stopping; })) {
        for (auto& socket : sockets) {
            try {
                // One more header line, a byte at a time, never ending the head.
                socket.sendBytes("X", 1, MSG_NOSIGNAL);
            } catch (const Poco::Exception&) {
            }
        }
    }
}
