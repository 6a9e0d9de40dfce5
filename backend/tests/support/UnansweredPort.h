#pragma once

#include <string>

// A port on loopback that answers no connect: its queue of connections is full (one made
// and never accepted, with room for none), so the kernel drops every further opening and a
// client's connect waits for its own timeout, as with a console that is off its network.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

private:
    int listener = -1;
    int filler = -1;
    int port = 0;
};
