#pragma once

#include <string>
#include <vector>

// ECMAScript regular expressions for tests. Only TextPattern.cpp includes <regex>: g++ 12
// warns falsely inside it, and it is slow to compile.

// Whether the whole text matches.
bool fullMatch(const std::string& text, const std::string& pattern);
// A whole-text match: the text and then each group; empty when the text does not match.
std::vector<std::string> matchGroups(const std::string& text, const std::string& pattern);
// Whether some part of the text matches.
bool containsMatch(const std::string& text, const std::string& pattern);
// Every match in order, each as the matched text and then its groups.
std::vector<std::vector<std::string>> allMatches(const std::string& text, const std::string& pattern);
// The text with every match replaced (ECMAScript format: $1 names a group).
std::string replaceMatches(const std::string& text, const std::string& pattern, const std::string& with);
