#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>

// A server-side response that keeps what a handler sends.
class FakeServerResponse : public Poco::Net::HTTPServerResponse {
public:
    void sendContinue() override {}
    std::ostream& send() override;
    void sendFile(const std::string&, const std::string&) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string&, HTTPStatus) override;
    void requireAuthentication(const std::string&) override;
    bool sent() const override { return wasSent; }

    std::string body() const { return out.str(); }

private:
    std::ostringstream out;
    bool wasSent = false;
};

// A server-side request with a chosen body and peer, for code that reads requests
// without a socket.
class FakeServerRequest : public Poco::Net::HTTPServerRequest {
public:
    explicit FakeServerRequest(const std::string& client = "127.0.0.1:50000",
                               const std::string& server = "127.0.0.1:9151");
    // Sets the body and, unless told otherwise, a Content-Length that matches it.
    void setBody(const std::string& body, bool withLength = true);
    void setCookie(const std::string& name, const std::string& value);

    std::istream& stream() override { return body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params; }
    Poco::Net::HTTPServerResponse& response() const override { return reply; }
    bool secure() const override { return false; }

private:
    Poco::Net::SocketAddress client;
    Poco::Net::SocketAddress server;
    std::istringstream body;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    mutable FakeServerResponse reply;
};
