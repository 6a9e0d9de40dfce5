#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <string>
#include <string_view>

// Every log entry is one line, whatever names from outside it holds: a core id, a host
// or a peer name with CR, LF or NUL cannot plant lines of its own, nor turn a line round.

// Control characters escaped: "\n", "\r", "\t", else "\u00XX"; so are the controls of the
// writing direction ("\u202e"); other text unchanged.
std::string oneLineText(std::string_view text);

// Passes every message on to next with its text made one line.
class OneLineChannel : public Poco::Channel {
public:
    explicit OneLineChannel(Poco::AutoPtr<Poco::Channel> next);
    void log(const Poco::Message& message) override;

    // Wraps the channel of the root logger and of every logger made so far; later
    // loggers take the root's.
    static void install();

private:
    Poco::AutoPtr<Poco::Channel> next;
};
