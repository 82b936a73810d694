// A recording stand-in for DispatchException, linked into the hang tests
// (program and peer library each have their own): it notes every call and,
// like the handling flow, pauses the watcher around it and resets the
// missed-probe count at its end.
#pragma once
#include <windows.h>
#include <vector>

struct TDispatchRecord {
    double Seconds;            // when it was called (seconds on the performance counter)
    DWORD ThreadId;
    bool Frozen, CanContinue;
    void *ExceptObject, *ExceptAddr, *ReportOut;
    DWORD ExceptEsp, ExceptEbp;
};

namespace recorder {
double Now();
void Clear();
std::vector<TDispatchRecord> Records();
// While set, a call waits on it (as a report does while its box is open).
void HoldCalls(bool hold);
}  // namespace recorder
