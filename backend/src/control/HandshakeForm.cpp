/*
 * Reads two things from a control API handshake without judging any secret in them. The first is
 * the "token" query parameter, decoded the way an HTML form encodes it. The second is the
 * Sec-WebSocket-Key, returned only after the upgrade headers pass. A bad or missing token becomes
 * an empty string, and a failed upgrade check becomes a WebSocketException carrying Poco's
 * handshake error codes.
 */
#include "control/HandshakeForm.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include <algorithm>

using Poco::Net::WebSocket;

namespace {

// One query component decoded as a form sends it: "+" is a space, then %XX.
// (Poco's own "+" option leaves the plus in place.)
std::string decodeQueryPart(std::string part) {
    // The plus signs are turned into spaces before percent-decoding, so an encoded "%2B" still
    // ends as a literal plus: "a+b%2Bc" becomes "a b+c".
    std::replace(part.begin(), part.end(), '+', ' ');
    std::string decoded;
    Poco::URI::decode(part, decoded);
    return decoded;
}

bool hasToken(const std::string& list, const std::string& token) {
    // The Connection header may list several comma-separated tokens, as in "keep-alive, Upgrade".
    // Each is trimmed, empty ones are skipped, and the match ignores case.
    const Poco::StringTokenizer items(list, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& item : items)
        if (Poco::icompare(item, token) == 0) return true;
    return false;
}

}  // namespace

std::string handshakeToken(const std::string& uriText) {
    try {
        const Poco::URI uri(uriText);
        // The raw query is split on "&" before any decoding, so an encoded "%26" inside a value
        // does not split it.
        const Poco::StringTokenizer pairs(uri.getRawQuery(), "&");
        for (const auto& pair : pairs) {
            const auto eq = pair.find('=');
            // The name is compared after decoding, and only the first "token" pair counts. A pair
            // with no "=" gives an empty token, the same as having none.
            if (decodeQueryPart(pair.substr(0, eq)) != "token") continue;
            return eq == std::string::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
        }
    } catch (const Poco::Exception&) {
    }
    return {};
}

std::string upgradeKey(const Poco::Net::HTTPRequest& request) {
    if (!hasToken(request.get("Connection", ""), "upgrade") ||
        Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
        throw Poco::Net::WebSocketException("No WebSocket handshake", WebSocket::WS_ERR_NO_HANDSHAKE);
    // The version must equal Poco's supported version exactly; a list of versions is refused.
    if (request.get("Sec-WebSocket-Version", "") != WebSocket::WEBSOCKET_VERSION)
        throw Poco::Net::WebSocketException("Unsupported WebSocket version requested",
                                            request.get("Sec-WebSocket-Version", ""),
                                            WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
    const std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
    if (key.empty())
        throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Key in handshake request",
                                            WebSocket::WS_ERR_HANDSHAKE_NO_KEY);
    return key;
}
