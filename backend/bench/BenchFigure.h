#pragma once

#include <cstdio>
#include <string>

// One measured figure with its goal, printed as one line that scripts/bench gathers
// into its table: "FIGURE<TAB>what<TAB>value<TAB>unit<TAB>goal". The goal is a
// comparison and a number ("<= 10", ">= 80", "== 0") or empty when there is none.
inline void printFigure(const std::string& what, double value, const std::string& unit, const std::string& goal = {}) {
    std::printf("FIGURE\t%s\t%.6g\t%s\t%s\n", what.c_str(), value, unit.c_str(), goal.c_str());
    std::fflush(stdout);
}
