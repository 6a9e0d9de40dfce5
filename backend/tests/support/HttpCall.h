#pragma once

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/NameValueCollection.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One HTTP request over a fresh connection, from the calling thread's network.
struct HttpCall {
    std::string method = "GET";
    std::string path = "/";
    std::string body;  // sent with its Content-Length when not empty
    std::vector<std::pair<std::string, std::string>> headers;  // a "Host" here replaces the usual one
    std::string sessionCookie;                                  // sent as "midi_session" when not empty
};

struct HttpReply {
    int status = 0;
    std::string contentType;
    std::string body;
    bool keepAlive = false;
    Poco::Net::NameValueCollection headers;
    std::vector<Poco::Net::HTTPCookie> cookies;
    // The value of the cookie set under this name; empty when none.
    std::string cookie(const std::string& name) const;
    std::string header(const std::string& name) const { return headers.get(name, ""); }
};

HttpReply httpCall(const std::string& host, uint16_t port, const HttpCall& call);

// Requests one after another over one kept-alive connection, as a browser sends them;
// from the address `from` of this network when it is not empty.
std::vector<HttpReply> httpCallsOnOneConnection(const std::string& host, uint16_t port,
                                                const std::vector<HttpCall>& calls, const std::string& from = {});
