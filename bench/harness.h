// A tiny benchmark harness: time a body over many rounds with the
// performance counter and print it beside its baseline.
#pragma once
#include <windows.h>
#include <stdio.h>

namespace bench {

inline double Now() {
    static LARGE_INTEGER freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)freq.QuadPart;
}

// Best of `repeats` runs of `rounds` calls: seconds per call.
template <class F>
double PerCall(F body, long rounds, int repeats = 5) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        double t0 = Now();
        for (long i = 0; i < rounds; ++i) body();
        double t = (Now() - t0) / (double)rounds;
        if (t < best) best = t;
    }
    return best;
}

// One line: what, the measured time, the baseline's time, and the ratio.
inline void Report(const char* what, double seconds, const char* baseline, double baseSeconds) {
    printf("%-40s %10.1f ns   %-28s %10.1f ns   ratio %.2f\n", what, seconds * 1e9, baseline, baseSeconds * 1e9,
           baseSeconds > 0 ? seconds / baseSeconds : 0.0);
}

}  // namespace bench
