// A benchmark figure marked against its goal, so that one over it stands out in the output:
// "1.44x (goal <= 1.20x: OVER)". The mark follows the figure as printed (1.204 shows as 1.20 and
// meets a goal of 1.20).
#pragma once
#include <cmath>
#include <cstdio>
#include <string>

inline const char* GoalMark(double shown, double goal, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(shown * scale) <= std::round(goal * scale) ? "met" : "OVER";
}

// A ratio to its floor beside its goal.
inline std::string RatioAgainst(double ratio, double goal) {
    char text[64];
    snprintf(text, sizeof text, "%.2fx (goal <= %.2fx: %s)", ratio, goal, GoalMark(ratio, goal, 2));
    return text;
}

// A time in ms beside the most it may take.
inline std::string MsAgainst(double ms, double goal) {
    char text[64];
    snprintf(text, sizeof text, "(goal <= %.0f ms: %s)", goal, GoalMark(ms, goal, 0));
    return text;
}
