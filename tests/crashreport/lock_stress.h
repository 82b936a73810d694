// The crash path under threads that hammer the locks of the platform: the
// loader's lock (libraries loaded and freed without pause), the window
// system's lock (painting, windows created and destroyed, threads that start
// and end at once) and the heap, thread and process-block locks. Each cycle
// does on the calling thread what the handling thread does for a problem:
// freeze, a real report of the whole process, the real exception box created,
// painted and continued from, thaw. A watchdog thread ends the process with
// exit code 3, saying which cycle and which phase was stuck, when a cycle
// runs past its limit: a hang is a failure, never a time-out.
// Shared by the stress test (lock_stress_test.cpp) and its benchmark
// (bench/crashreport/lock_stress_bench.cpp).
#pragma once
#include <windows.h>
#include <string>

namespace lockstress {

// The workers a mix starts, or'ed together.
enum : unsigned {
    kLoaders = 1,        // two threads loading and freeing libraries, no pause
    kPainters = 2,       // four threads painting in windows of their own, no pause
    kWindows = 4,        // two threads creating and destroying windows
    kShortThreads = 8,   // two threads starting threads that return at once
    kChurn = 16,         // allocators, the process block's lock, a held heap, a stack tracer
    kEverything = kLoaders | kPainters | kWindows | kShortThreads | kChurn,
};

// What the cycles of one mix showed. Times in ms, the longest of all cycles.
struct TMixFigures {
    int Cycles = 0;                 // cycles completed
    DWORD LongestFreeze = 0, LongestCompose = 0, LongestBox = 0, LongestThaw = 0;
    DWORD MedianFreeze = 0, MedianCompose = 0, MedianBox = 0, MedianThaw = 0;
    int MostLeftRunning = 0;        // threads not kept by the freeze at its end (the most in one cycle)
    long LeftRunningTotal = 0;      // summed over the cycles
    long KeptTotal = 0;             // threads kept frozen, summed over the cycles
    int MissingSections = 0;        // kept threads without their section in the report
    int BoxesNotOpened = 0, BoxesNotPainted = 0, BoxesNotClosed = 0;
    int ReportsWithComposeError = 0;
    std::string FirstProblem;       // what went wrong first (a kept thread's id, the report's head)
};

// Cycles from ORQ_STRESS_CYCLES, else fallback.
int CyclesFromEnvironment(int fallback);

// Starts the mix's workers, runs the cycles, stops the workers. The first
// call attaches the thread registry and starts the watchdog (the process
// keeps them). A cycle that takes longer than ORQ_STRESS_CYCLE_LIMIT_MS
// (20,000 by default) ends the process (exit code 3) after printing where it
// was stuck.
TMixFigures RunMix(const char* name, unsigned workers, int cycles);

// One line of figures for a mix.
void PrintFigures(const char* name, const TMixFigures& f);

}  // namespace lockstress
