// What the benchmark's client programs share: a failure report under the program's name, a step
// that must succeed, and a monotonic clock.
#pragma once
#include <windows.h>
#include <cstdio>

// Each program defines its name once: extern const char kBenchProgram[] = "...";
extern const char kBenchProgram[];

inline bool Error(const char* what, HRESULT hr = S_OK) {
    if (hr == S_OK) fprintf(stderr, "%s: %s\n", kBenchProgram, what);
    else fprintf(stderr, "%s: %s (0x%08lX)\n", kBenchProgram, what, static_cast<unsigned long>(hr));
    return false;
}

// One line per step that must succeed.
#define RETURN_FALSE_IF(call, what)                 \
    do {                                            \
        HRESULT hr_ = (call);                       \
        if (FAILED(hr_)) return Error((what), hr_); \
    } while (0)

// Milliseconds from a fixed point.
inline double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * double(t.QuadPart) / double(frequency.QuadPart);
}
