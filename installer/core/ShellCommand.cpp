/*
 * Builds the script's shell command line by single-quoting each word and turning every embedded
 * quote into '\''.
 */
#include "ShellCommand.h"

std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string scriptCommandLine(const std::string& script, const std::string& action, const std::string& resourceDir) {
    return "/bin/bash " + shellQuote(script) + " " + shellQuote(action) + " " + shellQuote(resourceDir) + " 2>&1";
}
