// A library with a crash reporter and a hang watcher of its own (its own
// copy of the watcher's code and state, and its own recording dispatcher),
// for the test of two watchers in one process.
#include <windows.h>

#include "process/CrashThreads.h"
#include "flow/FreezeWatch.h"
#include "process/ThreadRegistry.h"
#include "dispatch_recorder.h"

extern "C" __declspec(dllexport) int PeerStart() {
    int attach = (int)AttachThreadRegistry();
    if (!StartFreezeWatch()) return -1;
    return attach;
}
extern "C" __declspec(dllexport) void PeerStop() {
    StopFreezeWatch();
    DetachThreadRegistry();
}
extern "C" __declspec(dllexport) DWORD PeerWatcher() { return FreezeWatchThread; }
extern "C" __declspec(dllexport) int PeerReports() { return (int)recorder::Records().size(); }
extern "C" __declspec(dllexport) void PeerClear() { recorder::Clear(); }
