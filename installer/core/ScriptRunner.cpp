/*
 * Starts the install script and collects what it prints. planScriptLaunch picks the command and
 * environment: run directly with a minimal environment when already root, or through pkexec with
 * the session's environment. runProcess spawns it in its own process group with standard output
 * and standard error on one pipe, reads until end of file or the deadline, then reaps it.
 * runInstallScript chains these steps and hands the outcome to readScriptResult.
 */
#include "ScriptRunner.h"

#include "ShellCommand.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kScriptPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Rejects the empty string, so an unset or malformed SUDO_UID is not passed on.
bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The pointers point into strings, which must outlive the returned vector; the closing nullptr
// ends the list as posix_spawn needs.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Closes a descriptor once, on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Initialises the spawn objects and destroys them on every return path of runProcess.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void waitFor(pid_t pid, ScriptOutcome& outcome) {
    int status = 0;
    // Retries only when interrupted; for any other failure the outcome keeps the status it had.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
}

}  // namespace

// As root the script gets only PATH, DESTDIR when staging, and SUDO_UID when it is all digits;
// nothing else of the installer's environment reaches it.
ScriptLaunch planScriptLaunch(const ScriptRequest& request, bool asRoot, const std::string& sudoUid) {
    ScriptLaunch launch;
    const std::vector<std::string> call{"/bin/bash", request.script, request.action, request.resourceDir};
    if (asRoot) {
        launch.argv = call;
        launch.env.push_back(kScriptPath);
        if (!request.stagingRoot.empty()) launch.env.push_back("DESTDIR=" + request.stagingRoot);
        if (allDigits(sudoUid)) launch.env.push_back("SUDO_UID=" + sudoUid);
        return launch;
    }
    launch.throughPkexec = true;
    launch.argv.push_back(kPkexec);
    // Under pkexec, DESTDIR is set by /usr/bin/env in the argument list, so it reaches the script
    // as an argument rather than through pkexec's environment.
    if (!request.stagingRoot.empty()) {
        launch.argv.push_back("/usr/bin/env");
        launch.argv.push_back("DESTDIR=" + request.stagingRoot);
    }
    launch.argv.insert(launch.argv.end(), call.begin(), call.end());
    // pkexec itself needs the session's environment to find the authentication agent.
    for (char** e = environ; e && *e; ++e) launch.env.emplace_back(*e);
    return launch;
}

ScriptOutcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::optional<std::chrono::milliseconds> timeout) {
    ScriptOutcome outcome;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies on 1 and 2 do not carry the
    // flag, so they are the child's only write ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.startError = std::string("cannot create a pipe: ") + std::strerror(errno);
        return outcome;
    }
    Fd readEnd{fds[0]}, writeEnd{fds[1]};

    SpawnSetup setup;
    // Standard input from /dev/null, so the script cannot wait for terminal input.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, 2);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Default handlers and no blocked signals in the child, whatever the installer has set up for
    // itself.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // Process group 0 makes the child lead its own group, so kill(-pid) on timeout reaches the
    // script and everything it started.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    auto args = cStrings(argv);
    auto envp = cStrings(env);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
    if (err != 0) {
        outcome.startError = "cannot start " + argv[0] + ": " + std::strerror(err);
        return outcome;
    }
    outcome.started = true;
    ::close(writeEnd.fd);
    writeEnd.fd = -1;

    // Without a timeout the deadline is computed but not used, and poll waits with -1, which
    // blocks.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    char buffer[4096];
    for (;;) {
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(-pid, SIGKILL);
                break;
            }
            waitMs = static_cast<int>(left.count());
        }
        pollfd pfd{readEnd.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        // A poll that times out returns 0 and loops back to the deadline check.
        if (ready <= 0) continue;
        const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is end of file: every writer has closed its end.
        if (n <= 0) break;
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    waitFor(pid, outcome);
    return outcome;
}

ScriptResult runInstallScript(const ScriptRequest& request) {
    const bool asRoot = ::geteuid() == 0;
    const char* sudoUid = std::getenv("SUDO_UID");
    const ScriptLaunch launch = planScriptLaunch(request, asRoot, sudoUid ? sudoUid : "");
    // Fails early when pkexec cannot be run, before anything is started.
    if (launch.throughPkexec && ::access(kPkexec, X_OK) != 0)
        return {false, "Administrator rights are needed: start the installer as root, or install pkexec."};
    std::cerr << "installer: running " << (launch.throughPkexec ? "pkexec " : "")
              << scriptCommandLine(request.script, request.action, request.resourceDir) << std::endl;
    ScriptOutcome outcome = runProcess(launch.argv, launch.env);
    // Recorded so that readScriptResult can recognise a dismissed authentication dialog.
    outcome.throughPkexec = launch.throughPkexec;
    return readScriptResult(outcome);
}
