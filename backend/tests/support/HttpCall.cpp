/*
 * Sends test HTTP requests through one Poco client session and gathers each answer's status,
 * content type, keep-alive, headers, cookies and body into an HttpReply. httpCall is the
 * single-request case of httpCallsOnOneConnection. That function can first bind the socket to a
 * chosen local address, then sends the calls in order on the one session.
 */
#include "support/HttpCall.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <algorithm>
#include <memory>

std::string HttpReply::cookie(const std::string& name) const {
    // Gives the first cookie of that name; any later one with the same name is ignored.
    for (const auto& c : cookies)
        if (c.getName() == name) return c.getValue();
    return {};
}

namespace {

HttpReply callOn(Poco::Net::HTTPClientSession& session, const HttpCall& call) {
    Poco::Net::HTTPRequest request(call.method, call.path, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : call.headers) request.set(name, value);
    if (!call.sessionCookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("midi_session", call.sessionCookie);
        request.setCookies(cookies);
    }
    // An empty body gets no Content-Length header at all.
    if (!call.body.empty()) request.setContentLength64(static_cast<Poco::Int64>(call.body.size()));
    session.sendRequest(request) << call.body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    reply.contentType = response.getContentType();
    reply.keepAlive = response.getKeepAlive();
    for (const auto& [name, value] : response) reply.headers.add(name, value);
    response.getCookies(reply.cookies);
    // The whole body is read before returning, so the next request on the kept-alive session
    // starts after this answer ends.
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

}  // namespace

HttpReply httpCall(const std::string& host, uint16_t port, const HttpCall& call) {
    return httpCallsOnOneConnection(host, port, {call}).front();
}

std::vector<HttpReply> httpCallsOnOneConnection(const std::string& host, uint16_t port,
                                                const std::vector<HttpCall>& calls, const std::string& from) {
    std::unique_ptr<Poco::Net::HTTPClientSession> made;
    if (from.empty()) {
        made = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
    } else {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        // Port 0 lets the system pick the local port while the source address stays `from`, so the
        // server sees the request coming from that address.
        socket.impl()->bind(Poco::Net::SocketAddress(from, 0));
        socket.connect(Poco::Net::SocketAddress(host, port), Poco::Timespan(30, 0));
        made = std::make_unique<Poco::Net::HTTPClientSession>(socket);
    }
    Poco::Net::HTTPClientSession& session = *made;
    // A session on a socket of its own knows no host to name.
    const auto named = [&](HttpCall call) {
        const bool hasHost = std::any_of(call.headers.begin(), call.headers.end(),
                                         [](const auto& header) { return Poco::icompare(header.first, "Host") == 0; });
        if (!from.empty() && !hasHost) call.headers.emplace_back("Host", host + ":" + std::to_string(port));
        return call;
    };
    session.setTimeout(Poco::Timespan(30, 0));
    // Asks for keep-alive, so the answer says whether the server would keep the connection.
    session.setKeepAlive(true);
    std::vector<HttpReply> replies;
    for (const auto& call : calls) replies.push_back(callOn(session, named(call)));
    return replies;
}
