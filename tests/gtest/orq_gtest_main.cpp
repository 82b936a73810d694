// The main routine of every GoogleTest program here.
//
// A process that ends while one of its threads is still starting up crashes
// Wine now and then: the program dies of a segmentation fault after every
// test passed. GoogleTest itself starts such a thread (the watcher of a
// thread's end, the first time a thread-local value of it is made on a
// thread), and a quick program can be over before it has started. So the
// program ends only once every thread of it has got as far as running the
// program's own code (its thread-attach callback) or has ended, waiting 2 s
// at most.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

namespace {

// The threads that have run the callback and not ended, kept without a lock
// (an ending thread clears its entry: its id may be given to a new thread).
const LONG kMostThreads = 4096;
volatile DWORD startedThreads[kMostThreads];
volatile LONG startedCount;

LONG RecordedCount() { return startedCount < kMostThreads ? startedCount : kMostThreads; }

void NTAPI OnThreadStart(PVOID, DWORD reason, PVOID) {
    const DWORD self = GetCurrentThreadId();
    if (reason == DLL_THREAD_ATTACH) {
        LONG at = InterlockedIncrement(&startedCount) - 1;
        if (at < kMostThreads) startedThreads[at] = self;
    } else if (reason == DLL_THREAD_DETACH) {
        for (LONG i = 0, n = RecordedCount(); i < n; ++i)
            if (startedThreads[i] == self) startedThreads[i] = 0;
    }
}

bool HasStarted(DWORD id) {
    for (LONG i = 0, n = RecordedCount(); i < n; ++i)
        if (startedThreads[i] == id) return true;
    return false;
}

bool HasEnded(DWORD id) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    if (!h) return true;  // gone already
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

// True when some thread of this process has neither run the callback nor ended.
bool SomeThreadStarting() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD self = GetCurrentThreadId(), process = GetCurrentProcessId();
    bool starting = false;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && !starting; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self && !HasStarted(entry.th32ThreadID) &&
            !HasEnded(entry.th32ThreadID))
            starting = true;
    CloseHandle(snapshot);
    return starting;
}

void WaitForStartingThreads(DWORD mostMs) {
    const DWORD start = GetTickCount();
    while (SomeThreadStarting() && GetTickCount() - start < mostMs) Sleep(1);
}

}  // namespace

extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK orqThreadStartCallback = OnThreadStart;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    WaitForStartingThreads(2000);
    return result;
}
