#include "support/JackServer.h"

#include "midi/ports/JackMidiPorts.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the process did not end within the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A machine whose every core is busy takes seconds for what usually takes a fraction of one.
constexpr std::chrono::seconds kStartDeadline{60};
constexpr std::chrono::seconds kStopDeadline{30};

// Taken at the first server and held until the process ends (the lock goes with it), so
// that a test restarting its server never waits behind another test in between.
bool holdMachineTurn() {
    static const bool held = [] {
        const int fd = ::open("/tmp/quorvanta-test-jackd.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }();
    return held;
}

}  // namespace

JackServer::JackServer(Options options_) : options(options_) {
    if (!holdMachineTurn()) {
        why = "no lock file /tmp/quorvanta-test-jackd.lock";
        return;
    }
    serverName = "qvtest-jackd";
    logPath = "/tmp/" + serverName + ".jackd.log";
    ::unlink(logPath.c_str());
    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // The server ends with this process even when the process is killed: one left running
    // would hold the name.
    std::vector<std::string> args{"setpriv", "--pdeathsig", "TERM", "jackd", "-n", serverName};
    // Tests need no real-time scheduling for the dummy driver, and CI often does not allow it.
    // Without it a busy machine makes clients late; in the default asynchronous mode JACK then
    // drops or repeats their MIDI, so such a server waits for every client in each cycle instead.
    // A real-time server (the benchmarks') runs as a studio runs it.
    if (options.realtime) args.push_back("--realtime");
    if (options.realtime && options.sync) args.push_back("--sync");
    if (!options.realtime) args.insert(args.end(), {"--no-realtime", "--sync", "--timeout", "2000"});
    args.insert(args.end(), {"-d", "dummy", "-r", "48000", "-p", "256"});
    pid = spawnLogged(args, logPath);
    if (pid <= 0) {
        why = "jackd could not be started";
        return;
    }
    // Up once it answers a client; a server that ends first (it could not have its name or a
    // place in the registry) is reported at once with its log.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    for (;;) {
        const int ended = waitFor(pid, std::chrono::milliseconds(0));
        if (ended != -1) {
            const std::string log = readAll(logPath);
            // The server of a test process that died is still ending (its parent's death
            // sent it TERM): its name comes free within the deadline.
            if (log.find("server already active") != std::string::npos &&
                std::chrono::steady_clock::now() + std::chrono::milliseconds(200) < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::unlink(logPath.c_str());
                pid = spawnLogged(args, logPath);
                if (pid > 0) continue;
            }
            pid = -1;
            why = "jackd ended (status " + std::to_string(ended) + ") before it answered a client:\n" + log;
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "jackd did not answer a client within " + std::to_string(kStartDeadline.count()) + " s:\n" +
                  readAll(logPath);
            return;
        }
        const pid_t probe = spawnLogged({"jack_lsp", "-s", serverName}, "/dev/null");
        const int rc = probe > 0 ? waitFor(probe, left) : -3;
        if (rc == -1) {
            ::kill(probe, SIGKILL);
            waitFor(probe, std::chrono::seconds(1));
        }
        // The answer counts only while our own server runs: another of its name may have answered.
        if (rc == 0 && waitFor(pid, std::chrono::milliseconds(0)) == -1) {
            ready = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> JackServer::unavailable() const {
    if (running()) return std::nullopt;
    return "no JACK server (Debian package jackd2): " + why;
}

JackServer::~JackServer() {
    if (pid > 0) {
        // Ended by SIGKILL, a server keeps its registry place until the next one of its name.
        ::kill(pid, SIGTERM);
        if (waitFor(pid, kStopDeadline) == -1) {
            ::kill(pid, SIGKILL);
            waitFor(pid, std::chrono::seconds(5));
        }
    }
    if (!logPath.empty()) ::unlink(logPath.c_str());
}

JackVirtualDevice::JackVirtualDevice(const std::string& name)
    : source(std::make_unique<JackMidiOutput>(name, name)),
      sink(std::make_unique<JackMidiInput>(name, name, [this](const MidiBytes& m) { onMessage(m); })) {}

JackVirtualDevice::~JackVirtualDevice() {
    sink.reset();
    source.reset();
}

std::vector<std::string> JackVirtualDevice::listeners() const { return source->destinations(); }

void JackVirtualDevice::send(const std::vector<unsigned char>& message) { source->send(message); }

void JackVirtualDevice::onMessage(const std::vector<unsigned char>& message) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
        times.push_back(now);
    }
    cv.notify_all();
}

std::vector<std::vector<unsigned char>> JackVirtualDevice::waitReceived(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, timeout, [&] { return messages.size() >= n; });
    return messages;
}

std::vector<std::vector<unsigned char>> JackVirtualDevice::received() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
}

std::vector<std::chrono::steady_clock::time_point> JackVirtualDevice::arrivalTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    return times;
}
