/*
 * Runs one thread per source address, and each posts a wrong password to /api/login in a loop
 * until the destructor sets stopping and joins it. Statuses of answered requests are tallied in a
 * map under the mutex, and exceptions go to an atomic counter. A thread keeps its connection while
 * the server keeps it alive, and opens a new one after a close or an exception.
 */
#include "support/LoginFlood.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <memory>

LoginFlood::LoginFlood(const std::string& host_, uint16_t port_, const std::vector<std::string>& from)
    : host(host_), port(port_) {
    // Each thread captures its address by value, because the vector it came from may not outlive
    // the constructor.
    for (const std::string& address : from) hosts.emplace_back([this, address] { run(address); });
}

LoginFlood::~LoginFlood() {
    stopping = true;
    for (auto& h : hosts) h.join();
}

int LoginFlood::answered() {
    std::lock_guard<std::mutex> lock(mutex);
    int all = 0;
    for (const auto& [status, count] : statuses) all += count;
    return all;
}

int LoginFlood::answeredWith(int status) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = statuses.find(status);
    // A status never seen counts as zero, without inserting it into the map.
    return it == statuses.end() ? 0 : it->second;
}

void LoginFlood::run(const std::string& from) {
    static const std::string body = "{\"password\":\"not the password\"}";
    const std::string hostHeader = host + ":" + std::to_string(port);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    while (!stopping) {
        try {
            if (!session) {
                Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
                // Binding to port 0 takes an ephemeral port on the chosen address, so the server
                // sees each thread as a separate host.
                socket.impl()->bind(Poco::Net::SocketAddress(from, 0));
                socket.connect(Poco::Net::SocketAddress(host, port), Poco::Timespan(5, 0));
                session = std::make_unique<Poco::Net::HTTPClientSession>(socket);
                session->setTimeout(Poco::Timespan(5, 0));
                session->setKeepAlive(true);
            }
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/api/login",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.setHost(hostHeader);
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            request.setKeepAlive(true);
            session->sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            std::istream& in = session->receiveResponse(response);
            Poco::NullOutputStream drop;
            // Reading the whole body leaves the connection at the start of the next response, so
            // the session can be reused.
            Poco::StreamCopier::copyStream(in, drop);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++statuses[response.getStatus()];
            }
            if (!response.getKeepAlive()) session.reset();
        } catch (const Poco::Exception&) {
            // Closed unanswered, or refused: a flood comes straight back.
            ++failed;
            session.reset();
        }
    }
}
