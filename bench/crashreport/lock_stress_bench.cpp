// The crash path's cycle (freeze, whole report, the box, thaw) in a process
// whose other threads hammer the platform's locks, per mix of workers,
// beside the same cycle in a quiet process measured in the same run: the
// longest and median freeze, composition, box and thaw of each mix, the
// ratios of the longest to the quiet process's, and the threads the freeze
// left running. Each mix runs in a process of its own (this program started
// again with --mix=N), so that a stuck cycle, which ends its process with
// exit code 3 after saying where it stuck, leaves the other mixes measured.
// ORQ_STRESS_CYCLES sets the cycles of each mix (20 by default).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lock_stress.h"

using namespace lockstress;

namespace {

const struct { const char* name; unsigned workers; } Mixes[] = {
    {"loaders", kLoaders},
    {"painters", kPainters},
    {"windows", kWindows | kShortThreads},
    {"everything", kEverything},
};
const int MixCount = sizeof Mixes / sizeof Mixes[0];

double Ratio(DWORD a, DWORD b) { return (double)a / (double)(b ? b : 1); }

// One mix in this process: its figures and their ratios to the quiet ones.
int RunOne(int mix, const DWORD quiet[4]) {
    TMixFigures f = RunMix(Mixes[mix].name, Mixes[mix].workers, CyclesFromEnvironment(20));
    PrintFigures(Mixes[mix].name, f);
    printf("%-12s ratios of the longest to the quiet process's: freeze %.1f, composition %.1f, box %.1f, thaw %.1f\n",
           Mixes[mix].name, Ratio(f.LongestFreeze, quiet[0]), Ratio(f.LongestCompose, quiet[1]),
           Ratio(f.LongestBox, quiet[2]), Ratio(f.LongestThaw, quiet[3]));
    if (!f.FirstProblem.empty()) printf("%-12s first problem: %s\n", Mixes[mix].name, f.FirstProblem.substr(0, 300).c_str());
    fflush(stdout);
    return f.FirstProblem.empty() ? 0 : 1;
}

// This program again, for one mix; its exit code (3: a cycle stuck), or -1.
int RunInChild(int mix, const TMixFigures& quiet) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    char command[MAX_PATH + 96];
    snprintf(command, sizeof command, "\"%s\" --mix=%d %lu %lu %lu %lu", self, mix, (unsigned long)quiet.LongestFreeze,
             (unsigned long)quiet.LongestCompose, (unsigned long)quiet.LongestBox, (unsigned long)quiet.LongestThaw);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    fflush(stdout);
    if (!CreateProcessA(self, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
    CloseHandle(pi.hThread);
    // The child's watchdog ends a stuck cycle; this is only the last resort.
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(pi.hProcess, 900000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 4);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return (int)code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strncmp(argv[1], "--mix=", 6) == 0) {
        int mix = atoi(argv[1] + 6);
        if (mix < 0 || mix >= MixCount) return 2;
        DWORD quiet[4];
        for (int i = 0; i < 4; ++i) quiet[i] = (DWORD)strtoul(argv[2 + i], nullptr, 10);
        return RunOne(mix, quiet);
    }
    const TMixFigures quiet = RunMix("quiet", 0, CyclesFromEnvironment(20));
    PrintFigures("quiet", quiet);
    int status = quiet.FirstProblem.empty() ? 0 : 1;
    for (int mix = 0; mix < MixCount; ++mix) {
        int code = RunInChild(mix, quiet);
        if (code != 0) {
            printf("%-12s ended with exit code %d%s\n", Mixes[mix].name, code, code == 3 ? " (a cycle was stuck)" : "");
            status = 1;
        }
        fflush(stdout);
    }
    return status;
}
