/*
 * Thin wrappers over std::regex in its default ECMAScript grammar. Each call compiles its pattern
 * afresh, and an invalid pattern throws std::regex_error.
 */
#include "support/TextPattern.h"

#include <regex>

namespace {

std::vector<std::string> groups(const std::smatch& m) {
    std::vector<std::string> out;
    // Group 0 is the whole match; a group that took no part in the match yields an empty string.
    for (const auto& group : m) out.push_back(group.str());
    return out;
}

}  // namespace

bool fullMatch(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

std::vector<std::string> matchGroups(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern))) return {};
    return groups(m);
}

bool containsMatch(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

std::vector<std::vector<std::string>> allMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::vector<std::string>> out;
    // Walks non-overlapping matches from left to right; text with no match gives an empty list.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(groups(*it));
    return out;
}

std::string replaceMatches(const std::string& text, const std::string& pattern, const std::string& with) {
    return std::regex_replace(text, std::regex(pattern), with);
}
