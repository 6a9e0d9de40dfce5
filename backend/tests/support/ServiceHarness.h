#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What the service prints once it serves; the tests and benchmarks that start it wait for it.
inline const std::string kServiceStartLine = "Quorvanta MIDI v35.0924 -- http://127.0.0.1:9151";

// A private mount and network namespace kept alive by a sleeping process, with a
// host directory bound over /Library. Other processes and test threads join it.
class PrivateNamespace {
public:
    struct Options {
        bool readOnlyLibrary = false;
    };

    explicit PrivateNamespace(const std::string& libraryDir) : PrivateNamespace(libraryDir, Options{}) {}
    PrivateNamespace(const std::string& libraryDir, Options options);
    ~PrivateNamespace();
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;

    pid_t holderPid() const { return holder; }

    // Runs fn on a thread that has joined the namespace's network: sockets it makes live there.
    void runInNetwork(const std::function<void()>& fn) const;

private:
    pid_t holder = -1;
};

// A child process with its standard output and error captured.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    // Waits for a complete stdout line containing the text; false on timeout or end of output.
    bool waitForStdoutLine(const std::string& text, std::chrono::milliseconds timeout);
    // The exit status (or 128 + signal), or nothing when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    void signal(int sig);
    std::string stdoutText();
    std::string stderrText();

private:
    void pump(int timeoutMs);

    pid_t childPid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
    std::optional<int> status;
};

// Starts the service binary inside the namespace.
std::vector<std::string> serviceCommand(const PrivateNamespace& ns);
// The data directory of the service as seen from the host, given the dir bound over /Library.
std::string hostDataDir(const std::string& libraryDir);

// One HTTP GET inside the namespace; returns status and body.
struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
};
HttpAnswer httpGetInNamespace(const PrivateNamespace& ns, unsigned short port, const std::string& path);
