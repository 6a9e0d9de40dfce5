/*
 * Starts and watches processes for service tests. spawn launches a program with stdin from
 * /dev/null and optional stdout and stderr descriptors. PrivateNamespace starts the nsrun script,
 * which ends as a sleep process, and uses its pid to reach its namespaces; serviceCommand and
 * httpGetInNamespace build on that pid. ChildProcess pipes a child's output into strings that grow
 * only when pump() reads, and keeps the exit status once the child is reaped.
 */
#include "support/ServiceHarness.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// posix_spawn does not search PATH, so argv[0] must be a full path; it reports failure by its
// return code, not errno, hence strerror(rc).
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child must start with termination signals unblocked whatever this process does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, plus default handling for SIGINT, SIGQUIT, SIGTERM and SIGPIPE, take effect
    // only because the flags below select them.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dflt;
    sigemptyset(&dflt);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&dflt, sig);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// A normal exit gives its code (exit 3 gives 3); a signal gives 128 plus its number, so SIGKILL
// (9) gives 137.
int decodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int raw = 0;
    // Retried on EINTR so the child is reaped rather than left as a zombie.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Runs nsrun [--ro] <libraryDir> /bin/sleep infinity and waits up to 500 x 10 ms, about 5 s,
// reading /proc/<pid>/exe. The holder counts as ready once that path contains "sleep". If it ends
// first, its decoded status is thrown; after the timeout it is killed and reaped.
PrivateNamespace::PrivateNamespace(const std::string& libraryDir, Options options) {
    std::vector<std::string> argv{QV_SCRIPTS_DIR "/nsrun"};
    if (options.readOnlyLibrary) argv.push_back("--ro");
    argv.push_back(libraryDir);
    argv.push_back("/bin/sleep");
    argv.push_back("infinity");
    holder = spawn(argv, -1, -1);
    // The namespace is ready once the holder has become sleep.
    for (int i = 0; i < 500; ++i) {
        char exe[256] = {0};
        const auto link = "/proc/" + std::to_string(holder) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos) return;
        int raw = 0;
        if (::waitpid(holder, &raw, WNOHANG) == holder) {
            holder = -1;
            throw std::runtime_error("namespace holder ended with status " + std::to_string(decodeStatus(raw)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killAndReap(holder);
    throw std::runtime_error("namespace holder did not start");
}

PrivateNamespace::~PrivateNamespace() { killAndReap(holder); }

// Runs fn on a fresh thread, since setns changes only the calling thread's namespace and that
// thread is dropped afterwards. It blocks until fn returns; an exception from the setup or from fn
// is carried over and rethrown on the caller.
void PrivateNamespace::runInNetwork(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const auto path = "/proc/" + std::to_string(holder) + "/ns/net";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("open " + path);
            const int rc = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (rc != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// The parent closes its copies of the write ends, so reads report end of file once the child
// exits.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    childPid = spawn(argv, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
}

// A child not yet reaped is killed and reaped; one whose status is known is left alone.
ChildProcess::~ChildProcess() {
    if (!status) killAndReap(childPid);
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
}

// A timeout of 0 only checks. Each ready stream gets at most one read of 4096 bytes per call;
// POLLHUP counts as ready, so output left after the child exits is still read, and a read of 0
// adds nothing.
void ChildProcess::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
}

// Searches only complete lines, from the start of everything gathered so far, so a line printed
// before the call also matches. It stops at the deadline, or once the child has been reaped, after
// one last pump(0).
bool ChildProcess::waitForStdoutLine(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            if (out.substr(start, nl - start).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (status) return false;
        pump(20);
        int raw = 0;
        if (::waitpid(childPid, &raw, WNOHANG) == childPid) {
            status = decodeStatus(raw);
            pump(0);
        }
    }
}

// Returns nothing on timeout, leaving the child running. After reaping, it pumps up to 100 times,
// 10 ms each, and stops at the first pump that adds no output.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status) {
        int raw = 0;
        if (::waitpid(childPid, &raw, WNOHANG) == childPid) {
            status = decodeStatus(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(10);
    }
    // Collect the rest of the output: the pipes close with the process.
    for (int i = 0; i < 100; ++i) {
        const size_t before = out.size() + err.size();
        pump(10);
        if (out.size() + err.size() == before) break;
    }
    return status;
}

// Sends only while no status has been taken, since once the child is reaped its pid may belong to
// another process.
void ChildProcess::signal(int sig) {
    if (!status) ::kill(childPid, sig);
}

// pump(0) reads at most one chunk per stream, so the text may not hold everything the child has
// printed.
std::string ChildProcess::stdoutText() {
    pump(0);
    return out;
}

std::string ChildProcess::stderrText() {
    pump(0);
    return err;
}

// nsenter joins the holder's network and mount namespaces and then runs the service binary.
std::vector<std::string> serviceCommand(const PrivateNamespace& ns) {
    return {"/usr/bin/nsenter", "--target", std::to_string(ns.holderPid()), "--net", "--mount", "--",
            QV_SERVICE_BINARY};
}

std::string hostDataDir(const std::string& libraryDir) {
    return libraryDir + "/Application Support/Kestrelund/Quorvanta/MIDI";
}

HttpAnswer httpGetInNamespace(const PrivateNamespace& ns, unsigned short port, const std::string& path) {
    HttpAnswer answer;
    ns.runInNetwork([&] {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        answer.status = response.getStatus();
        answer.contentType = response.getContentType();
        Poco::StreamCopier::copyToString(body, answer.body);
    });
    return answer;
}
