// Freezing a busy process: sixteen threads allocate, free and start
// short-lived threads without pause while the test freezes them, composes a
// text that allocates (as a report does), and thaws them, many times over.
// The freezing thread must never wait forever on a lock that a suspended
// thread holds.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include "core/ThreadRegistry.h"
#include "core/Threads.h"

namespace {

volatile LONG stopWorkers;
volatile LONG workDone;

DWORD WINAPI ShortLived(void*) {
    void* p = malloc(64);
    free(p);
    return 0;
}

DWORD WINAPI Worker(void* seed) {
    unsigned r = (unsigned)(UINT_PTR)seed;
    while (!stopWorkers) {
        r = r * 1103515245 + 12345;
        void* a = malloc(16 + (r >> 16) % 4096);
        void* b = HeapAlloc(GetProcessHeap(), 0, 32 + (r >> 8) % 1024);
        std::string s(100 + (r >> 20) % 200, 'x');
        s += "y";
        HeapFree(GetProcessHeap(), 0, b);
        free(a);
        if ((r & 63) == 0) {
            // One short-lived thread at a time per worker: thousands alive at
            // once would use up the 32-bit address space with their stacks.
            HANDLE t = CreateThread(nullptr, 0, ShortLived, nullptr, 0, nullptr);
            if (t) {
                WaitForSingleObject(t, 5000);
                CloseHandle(t);
            }
        }
        InterlockedIncrement(&workDone);
    }
    return 0;
}

struct Cycles {
    int rounds;
    volatile LONG done;
    volatile LONG stage;  // where the freezer is, for the deadlock message
};

// One freeze cycle after another, as exception handling does them.
DWORD WINAPI FreezeCycles(void* p) {
    Cycles* c = (Cycles*)p;
    for (int i = 0; i < c->rounds; ++i) {
        c->stage = 1;
        PurgeExemptThreads();
        FreezeThreads(true, true);
        c->stage = 2;
        std::string report;
        for (int line = 0; line < 2000; ++line) report += "linha do relat\xf3rio " + std::to_string(line) + "\r\n";
        c->stage = 3;
        void* block = HeapAlloc(GetProcessHeap(), 0, 65536);
        HeapFree(GetProcessHeap(), 0, block);
        c->stage = 4;
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, sizeof path);
        c->stage = 5;
        FreezeThreads(false, true);
        InterlockedIncrement(&c->done);
    }
    return 0;
}

}  // namespace

TEST(FreezeStress, FreezingABusyProcessNeverDeadlocks) {
    ASSERT_EQ(AttachThreadRegistry(), raCreated);
    HANDLE workers[16];
    for (int i = 0; i < 16; ++i) workers[i] = CreateThread(nullptr, 0, Worker, (void*)(UINT_PTR)(i + 1), 0, nullptr);
    Sleep(100);

    // This thread watches the freezer; freezing must leave it running.
    AddExemptThread(GetCurrentThreadId());
    Cycles c = {100, 0, 0};
    HANDLE freezer = CreateThread(nullptr, 0, FreezeCycles, &c, 0, nullptr);
    ASSERT_NE(freezer, nullptr);
    LONG last = -1;
    DWORD stuckSince = GetTickCount();
    bool deadlocked = false;
    while (WaitForSingleObject(freezer, 100) == WAIT_TIMEOUT) {
        if (c.done != last) { last = c.done; stuckSince = GetTickCount(); }
        // No progress for 15 s: the freezer waits on a lock a suspended thread holds.
        if (GetTickCount() - stuckSince > 15000) { deadlocked = true; break; }
    }
    if (deadlocked) {
        // Nothing that allocates: the heap's lock may be what the freezer waits for.
        char text[160];  // wsprintfA formats on the stack
        int n = wsprintfA(text, "\nFAILED: no progress for 15 s: deadlock in cycle %ld, stage %ld "
                          "(1 freezing, 2 composing, 3 heap, 4 loader, 5 thawing)\n", (long)c.done, (long)c.stage);
        DWORD written;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
        TerminateProcess(GetCurrentProcess(), 3);  // the suspended workers would keep us forever
    }
    EXPECT_EQ(c.done, 100);
    stopWorkers = 1;
    WaitForMultipleObjects(16, workers, TRUE, 20000);
    for (HANDLE w : workers) CloseHandle(w);
    CloseHandle(freezer);
    ClearExemptThreads();
    DetachThreadRegistry();
    EXPECT_GT(workDone, 0);
    printf("%ld freeze cycles, %ld work items done meanwhile\n", (long)c.done, (long)workDone);
}
