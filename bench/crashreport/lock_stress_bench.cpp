// The crash path's cycle (freeze, whole report, the box, thaw) in a process
// whose other threads hammer the platform's locks, per mix of workers,
// beside the same cycle in a quiet process measured in the same run: the
// longest freeze, composition, box and thaw of each mix, their ratios to the
// quiet process's, and the threads the freeze left running. A stuck cycle
// ends the program (exit code 3) saying where it stuck.
// ORQ_STRESS_CYCLES sets the cycles of each mix (20 by default).
#include <stdio.h>

#include "lock_stress.h"

using namespace lockstress;

namespace {

double Ratio(DWORD a, DWORD b) { return (double)a / (double)(b ? b : 1); }

}  // namespace

int main() {
    const int cycles = CyclesFromEnvironment(20);
    const TMixFigures quiet = RunMix("quiet", 0, cycles);
    PrintFigures("quiet", quiet);
    struct { const char* name; unsigned workers; } mixes[] = {
        {"loaders", kLoaders},
        {"painters", kPainters},
        {"windows", kWindows | kShortThreads},
        {"everything", kEverything},
    };
    int status = 0;
    for (const auto& m : mixes) {
        TMixFigures f = RunMix(m.name, m.workers, cycles);
        PrintFigures(m.name, f);
        printf("%-12s ratios to the quiet process: freeze %.1f, composition %.1f, box %.1f, thaw %.1f\n", m.name,
               Ratio(f.LongestFreeze, quiet.LongestFreeze), Ratio(f.LongestCompose, quiet.LongestCompose),
               Ratio(f.LongestBox, quiet.LongestBox), Ratio(f.LongestThaw, quiet.LongestThaw));
        if (!f.FirstProblem.empty()) {
            printf("%-12s first problem: %s\n", m.name, f.FirstProblem.substr(0, 300).c_str());
            status = 1;
        }
        fflush(stdout);
    }
    return status;
}
