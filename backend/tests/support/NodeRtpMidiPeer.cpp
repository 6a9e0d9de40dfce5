/*
 * Runs the rtpmidi peer script under node as a forked child, with one pipe to its stdin and one
 * from its stdout. command() writes a line to it; poll() drains its stdout without blocking and
 * splits it into complete lines, which saw() and lines() search. The destructor closes stdin,
 * gives the child about a second to exit, then kills it.
 */
#include "support/NodeRtpMidiPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace qvtest {
namespace {

std::string peerScript() { return std::string(QV_SCRIPTS_DIR) + "/../tests-npm/rtpmidi-peer.js"; }
std::string peerModule() { return std::string(QV_SCRIPTS_DIR) + "/../tests-npm/node_modules/rtpmidi/index.js"; }

}  // namespace

// The shell's `command -v` fails when node is not on PATH; access checks that the module file is
// readable.
std::optional<std::string> NodeRtpMidiPeer::unavailable() {
    if (::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed (Debian package nodejs)";
    if (::access(peerModule().c_str(), R_OK) != 0)
        return "the npm peer rtpmidi is not installed: run npm ci --omit=optional --ignore-scripts in tests-npm";
    return std::nullopt;
}

// Both pipes are close-on-exec; dup2 makes stdin and stdout copies without that flag, so at exec
// the child keeps only those two ends. A failed exec exits with 127.
NodeRtpMidiPeer::NodeRtpMidiPeer(int port, const std::string& name) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string portText = std::to_string(port), script = peerScript();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execlp("node", "node", script.c_str(), portText.c_str(), name.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent closed the child's ends, so reading out_ sees end of file once the child exits.
    in_ = toChild[1];
    out_ = fromChild[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

NodeRtpMidiPeer::~NodeRtpMidiPeer() {
    if (in_ >= 0) ::close(in_);  // the peer exits when its input ends
    // 100 checks 10 ms apart, about one second, before falling back to SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// A partial write counts as failure and throws too.
void NodeRtpMidiPeer::command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("peer input closed");
}

// Reads until read() returns 0 at end of file or -1 when nothing more is waiting (out_ is
// non-blocking). Text after the last newline stays in partial_ until a later poll completes the
// line; stored lines exclude the newline.
void NodeRtpMidiPeer::poll() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }
}

// Exact whole-line match, over only the lines earlier poll() calls gathered.
bool NodeRtpMidiPeer::saw(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

}  // namespace qvtest
