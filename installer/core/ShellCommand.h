#pragma once

#include <string>

// The script call as one shell command line, for a caller that can only hand over a string
// (and for showing the user what runs). Every argument is single-quoted, so no character in a
// path (quote, space, $, backtick, newline) can change what the shell runs.
std::string shellQuote(const std::string& word);
// "/bin/bash 'SCRIPT' 'ACTION' 'RESOURCES' 2>&1"
std::string scriptCommandLine(const std::string& script, const std::string& action, const std::string& resourceDir);
