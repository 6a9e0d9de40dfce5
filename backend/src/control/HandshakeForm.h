#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <string>

// What the form of a control API handshake shows, read without judging any secret in it.

// The first "token" query parameter of `uriText`, decoded as a form sends it; empty when
// there is none or the URI cannot be read.
std::string handshakeToken(const std::string& uriText);

// The request's Sec-WebSocket-Key; Poco::Net::WebSocketException when it is no usable upgrade.
std::string upgradeKey(const Poco::Net::HTTPRequest& request);
