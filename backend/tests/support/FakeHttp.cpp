/*
 * Gives handlers under test a request and a response that need no socket. The response's send and
 * sendBuffer write into an in-memory stream and mark it sent, while file, redirect and
 * authentication replies throw NotImplementedException. The request reads its body from a string
 * stream that setBody refills.
 */
#include "support/FakeHttp.h"

#include <Poco/Exception.h>
#include <Poco/Net/NameValueCollection.h>

std::ostream& FakeServerResponse::send() {
    wasSent = true;
    return out;
}

void FakeServerResponse::sendFile(const std::string&, const std::string&) {
    throw Poco::NotImplementedException("sendFile");
}

void FakeServerResponse::sendBuffer(const void* buffer, std::size_t length) {
    wasSent = true;
    setContentLength64(static_cast<Poco::Int64>(length));
    out.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void FakeServerResponse::redirect(const std::string&, HTTPStatus) { throw Poco::NotImplementedException("redirect"); }

void FakeServerResponse::requireAuthentication(const std::string&) {
    throw Poco::NotImplementedException("requireAuthentication");
}

FakeServerRequest::FakeServerRequest(const std::string& client, const std::string& server)
    : client(client), server(server) {}

void FakeServerRequest::setBody(const std::string& text, bool withLength) {
    body.str(text);
    // Clears the end-of-stream flag left by an earlier read, so the new body can be read from the
    // start.
    body.clear();
    if (withLength) setContentLength64(static_cast<Poco::Int64>(text.size()));
}

void FakeServerRequest::setCookie(const std::string& name, const std::string& value) {
    Poco::Net::NameValueCollection cookies;
    cookies.add(name, value);
    setCookies(cookies);
}
