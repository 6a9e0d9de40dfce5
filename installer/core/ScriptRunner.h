#pragma once

#include "ScriptResult.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One run of the installation script: which script, which action, which resource directory,
// and the staging root (DESTDIR) to hand on, if any.
struct ScriptRequest {
    std::string script;
    std::string action;  // "install" or "uninstall"
    std::string resourceDir;
    std::string stagingRoot;
};

// How the script is started: an argument vector and a fixed environment, never a shell line.
struct ScriptLaunch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool throughPkexec = false;
};

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Root runs "/bin/bash SCRIPT ACTION RESOURCES" itself, with only PATH, DESTDIR and SUDO_UID
// (a number) in its environment. Anyone else asks for administrator rights through pkexec,
// which clears the environment, so DESTDIR then travels as an argument of env(1).
ScriptLaunch planScriptLaunch(const ScriptRequest& request, bool asRoot, const std::string& sudoUid);

// Starts argv[0] (looked up on PATH when it has no slash) in a process group of its own, with
// standard input from /dev/null and standard output and error into one pipe, and waits for
// it. After `timeout` the whole group is killed.
ScriptOutcome runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Plans the launch for this process's user, runs it and reads the result.
ScriptResult runInstallScript(const ScriptRequest& request);
