#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// The npm rtpmidi peer (tests-npm/rtpmidi-peer.js) as a child process driven
// by lines: commands on its stdin, events read from its stdout.
class NodeRtpMidiPeer {
public:
    // Why the peer cannot run here (no node, or npm packages not installed).
    static std::optional<std::string> unavailable();

    NodeRtpMidiPeer(int port, const std::string& name);
    ~NodeRtpMidiPeer();
    NodeRtpMidiPeer(const NodeRtpMidiPeer&) = delete;
    NodeRtpMidiPeer& operator=(const NodeRtpMidiPeer&) = delete;

    void command(const std::string& line);
    // Reads whatever the peer has printed so far without blocking.
    void poll();
    bool saw(const std::string& line) const;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace qvtest
