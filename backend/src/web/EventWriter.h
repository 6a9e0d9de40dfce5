#pragma once

#include <Poco/Net/HTTPServerResponse.h>

#include <ostream>
#include <string>

// A quiet stream gets a keep-alive comment this often; it is also how a browser that
// went away is found out.
inline constexpr int kStreamKeepAliveMs = 1500;

// The body of a server-sent event stream: each piece written and flushed at once, so a
// slow reader meets the connection's send window. False once the browser is gone.
class EventWriter {
public:
    // Sends the head and the retry line.
    explicit EventWriter(Poco::Net::HTTPServerResponse& response);

    bool event(const std::string& line) { return line.empty() ? ping() : write("data: " + line + "\n\n"); }
    // An event of its own type, for a reader that tells types apart.
    bool named(const std::string& type, const std::string& line) {
        return write("event: " + type + "\ndata: " + line + "\n\n");
    }
    bool ping() { return write(":ping\n\n"); }
    // The last event of a stream whose login session ended, so the page says so at once.
    bool sessionEnded() { return named("ended", "{}"); }
    bool good() const { return ok; }

private:
    bool write(const std::string& piece);

    std::ostream* out = nullptr;
    bool ok = false;
};
