#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class JackMidiInput;
class JackMidiOutput;

// A private JACK server on the dummy driver, started by the test and stopped
// by its pid. It becomes the default server of every JACK client the process
// makes afterwards. JACK servers that start or take clients at the same time
// disturb each other (a client's open fails now and then), so one runs at a time
// on the machine: a lock file taken at a process's first server and held to its
// end. Every test server has the same name: JACK keeps each server in a registry
// of eight places, and one that did not end cleanly keeps its place until a
// server of its name starts.
class JackServer {
public:
    struct Options {
        // Real-time scheduling for the server and its clients' process threads, so a
        // latency benchmark measures the graph rather than the machine's load (root only).
        bool realtime = false;
        // A real-time server that waits for every client in each cycle, as tests' servers do.
        bool sync = false;
    };

    JackServer() : JackServer(Options{}) {}
    explicit JackServer(Options options);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool running() const { return pid > 0 && ready; }
    bool realtime() const { return options.realtime; }
    // Why the server is not running, with the end of its log.
    const std::string& failure() const { return why; }
    // For QV_REQUIRE_PART: empty while the server runs.
    std::optional<std::string> unavailable() const;
    const std::string& name() const { return serverName; }

private:
    Options options;
    std::string serverName;
    std::string logPath;
    pid_t pid = -1;
    bool ready = false;
    std::string why;
};

// A MIDI device made of two JACK virtual ports named like a real device: a
// source the service sees as an input, and a sink it sees as an output.
class JackVirtualDevice {
public:
    explicit JackVirtualDevice(const std::string& name);
    ~JackVirtualDevice();

    // Queued for the next JACK cycle; a full queue drops it.
    void send(const std::vector<unsigned char>& message);
    // Waits until at least n messages arrived at the sink; returns what arrived.
    std::vector<std::vector<unsigned char>> waitReceived(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<std::vector<unsigned char>> received();
    // When each received message arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> arrivalTimes();
    // The full names ("client:port") of the ports this device's source could send to.
    std::vector<std::string> listeners() const;

private:
    void onMessage(const std::vector<unsigned char>& message);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Last: closed first, before what their callback writes goes.
    std::unique_ptr<JackMidiOutput> source;
    std::unique_ptr<JackMidiInput> sink;
};
