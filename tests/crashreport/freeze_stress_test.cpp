// Freezing a busy process and composing a real report while it is frozen, as
// the handling flow does, many times over. Threads meanwhile allocate and
// free, start short-lived threads, load and free libraries, read the
// environment and the current directory (the process block's lock), keep a
// private heap locked for a long time, and trace stacks (the tracer's lock).
// The composing thread must never wait for ever on a lock that a suspended
// thread holds, and every thread must have its section in every report.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <string>
#include <vector>

#include "process/CrashHelpers.h"
#include "process/ProcessLocks.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "durOvivaVavez.h"
#include "report/BugReport.h"
#include "report/zarOvuvIraDid.h"
#include "report_fixture.h"
#include "test_threads.h"

using reporttest::Hex;

namespace {

volatile LONG stopWorkers;
volatile LONG workDone;

DWORD WINAPI ShortLived(void*) {
    void* p = malloc(64);
    free(p);
    return 0;
}

// Allocation of every kind, and now and then a short-lived thread.
DWORD WINAPI Allocator(void* seed) {
    unsigned r = (unsigned)(UINT_PTR)seed;
    while (!stopWorkers) {
        testthreads::AllocateOnce(r);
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

// The loader lock: libraries loaded and freed again, with a pause between:
// under Wine a thread that enters a critical section takes it ahead of a
// waiter already woken for it, so a loop that takes the loader's lock
// without pause would keep every other thread waiting for it, the freezer
// included, as long as it runs.
DWORD WINAPI Loader(void*) {
    static const char* const names[] = {"msimg32.dll", "mpr.dll", "msacm32.dll"};
    for (unsigned i = 0; !stopWorkers; ++i) {
        HMODULE m = LoadLibraryA(names[i % 3]);
        if (m) FreeLibrary(m);
        InterlockedIncrement(&workDone);
        Sleep(1);
    }
    return 0;
}

// The process block's lock: the environment and the current directory.
DWORD WINAPI EnvironmentReader(void*) {
    char buf[MAX_PATH];
    while (!stopWorkers) {
        GetEnvironmentVariableA("PATH", buf, sizeof buf);
        GetCurrentDirectoryA(sizeof buf, buf);
        SetEnvironmentVariableA("ORQ_STRESS", (workDone & 1) ? "1" : "2");
        InterlockedIncrement(&workDone);
    }
    return 0;
}

// A private heap locked for a long time, again and again.
HANDLE privateHeap;
DWORD WINAPI HeapHolder(void*) {
    while (!stopWorkers) {
        HeapLock(privateHeap);
        Sleep(300);
        HeapUnlock(privateHeap);
        Sleep(5);
    }
    return 0;
}

// The stack tracer's own lock: this thread traces its own stack and names
// code addresses over and over.
__attribute__((noinline)) void TraceSelf() {
    uint32_t stackBase;
    __asm__ volatile("movl %%fs:4, %0" : "=r"(stackBase));  // NT_TIB.StackBase
    uint32_t esp = (uint32_t)(uintptr_t)__builtin_frame_address(0);
    std::string text = durOvivaVavez::StackTrace(false, false, false, (const void*)&TraceSelf, false, false, esp,
                                                 stackBase, nullptr, nullptr, nullptr, 0,
                                                 esp);
    durOvivaVavez::TCodeLocation where;
    durOvivaVavez::LookupCode((const void*)&TraceSelf, where);
}
DWORD WINAPI Tracer(void*) {
    while (!stopWorkers) {
        TraceSelf();
        Sleep(0);
        InterlockedIncrement(&workDone);
    }
    return 0;
}

// What one report tells about one thread: whether its section is there, and
// whether the section is a trace (not the provisional "- ???").
bool HasSection(const std::string& report, DWORD id, bool* traced) {
    for (const std::string& heading : {"\r\n\r\nthread " + Hex(id) + ":\r\n", " (" + Hex(id) + "):\r\n"}) {
        size_t at = report.find(heading);
        if (at == std::string::npos) continue;
        size_t body = at + heading.size();
        if (traced) *traced = report.compare(body, 5, "- ???") != 0;
        return true;
    }
    return false;
}

struct TCycles {
    int rounds;
    std::vector<DWORD> longLived;  // threads alive for the whole run
    volatile LONG done;
    volatile LONG stage;           // where the freezer is, for the deadlock message
    // Results, checked by the test's thread when the cycles are over.
    int missing, untracedFrozen, frozenTotal, reportsWithClosingLine;
    std::string firstBad, missingIds;
    std::vector<DWORD> cycleMs, freezeMs, composeMs, thawMs;
};

unsigned long Median(std::vector<DWORD> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0ul : (unsigned long)v[v.size() / 2];
}

// One freeze cycle after another, as exception handling does them.
DWORD WINAPI FreezeCycles(void* p) {
    TCycles* c = (TCycles*)p;
    std::string report;
    for (int i = 0; i < c->rounds; ++i) {
        DWORD start = GetTickCount();
        c->stage = 1;
        PurgeExemptThreads();
        FreezeThreads();
        DWORD frozen = GetTickCount();
        c->stage = 2;
        ComposeBugReport(false, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false, report);
        DWORD composed = GetTickCount();
        // Judged while still frozen: the threads kept are the ones to check.
        bool bad = false;
        for (DWORD id : FrozenThreadIds) {
            TFrozenThread state;
            if (!FindFrozenThread(id, state)) continue;
            ++c->frozenTotal;
            bool traced = false;
            if (!HasSection(report, id, &traced)) ++c->missing, bad = true, c->missingIds += " kept " + Hex(id);
            else if (!traced) ++c->untracedFrozen, bad = true;
        }
        c->stage = 5;
        DWORD thawing = GetTickCount();
        ThawThreads();
        c->thawMs.push_back(GetTickCount() - thawing);
        c->cycleMs.push_back(GetTickCount() - start);
        c->freezeMs.push_back(frozen - start);
        c->composeMs.push_back(composed - frozen);
        for (DWORD id : c->longLived)
            if (!HasSection(report, id, nullptr)) ++c->missing, bad = true, c->missingIds += " long-lived " + Hex(id);
        if (report.find(ComposeErrorText) != std::string::npos) ++c->reportsWithClosingLine, bad = true;
        if (bad && c->firstBad.empty()) c->firstBad = report;
        InterlockedIncrement(&c->done);
    }
    return 0;
}

}  // namespace

TEST(FreezeStress, FreezingAndComposingInABusyProcessNeverDeadlocks) {
    GetSystemTime(&InstallTime);
    ASSERT_EQ(AttachThreadRegistry(), raCreated);
    zarOvuvIraDid_Initialization();
    privateHeap = HeapCreate(0, 0, 0);
    ASSERT_NE(privateHeap, nullptr);
    std::vector<HANDLE> workers;
    std::vector<DWORD> ids;
    auto start = [&](LPTHREAD_START_ROUTINE body, void* arg) {
        DWORD id;
        HANDLE h = CreateThread(nullptr, 0, body, arg, 0, &id);
        ASSERT_NE(h, nullptr);
        workers.push_back(h);
        ids.push_back(id);
    };
    for (int i = 0; i < 12; ++i) start(Allocator, (void*)(UINT_PTR)(i + 1));
    start(Loader, nullptr);
    start(Loader, nullptr);
    start(EnvironmentReader, nullptr);
    start(HeapHolder, nullptr);
    start(Tracer, nullptr);
    Sleep(100);

    // This thread watches the freezer; freezing must leave it running.
    AddExemptThread(GetCurrentThreadId());
    TCycles c = {};
    c.rounds = 60;
    c.longLived = ids;
    HANDLE freezer = CreateThread(nullptr, 0, FreezeCycles, &c, 0, nullptr);
    ASSERT_NE(freezer, nullptr);
    LONG last = -1;
    DWORD stuckSince = GetTickCount();
    bool deadlocked = false;
    while (WaitForSingleObject(freezer, 100) == WAIT_TIMEOUT) {
        if (c.done != last) { last = c.done; stuckSince = GetTickCount(); }
        // No progress for 20 s: the freezer waits on a lock a suspended thread holds.
        if (GetTickCount() - stuckSince > 20000) { deadlocked = true; break; }
    }
    if (deadlocked) {
        // Nothing that allocates: the heap's lock may be what the freezer waits for.
        char text[160];  // wsprintfA formats on the stack
        int n = wsprintfA(text, "\nFAILED: no progress for 20 s: deadlock in cycle %ld, stage %ld "
                          "(1 freezing, 2 composing, 5 thawing)\n", (long)c.done, (long)c.stage);
        DWORD written;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
        {
            const RTL_CRITICAL_SECTION* locks[2] = {LoaderLockSection(), FastPebLockSection()};
            for (const RTL_CRITICAL_SECTION* cs : locks) {
                n = wsprintfA(text, "lock %p owner %lx recursion %ld count %ld\n", cs, (unsigned long)(UINT_PTR)cs->OwningThread,
                              (long)cs->RecursionCount, (long)cs->LockCount);
                WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
            }
            for (DWORD id : FrozenThreadIds) {
                TFrozenThread st;
                bool kept = FindFrozenThread(id, st);
                n = wsprintfA(text, "thread %lx kept %d eip %08lx\n", (unsigned long)id, kept, (unsigned long)(kept ? st.InstructionPointer : 0));
                WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
            }
        }
        // Where it waits: the freezer's frames (module base, address), and the PEB lock owner's.
        auto frames = [&](HANDLE t) {
            DWORD before = SuspendThread(t);
            n = wsprintfA(text, "  (suspended %lu times before)\n", (unsigned long)before);
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
            CONTEXT ctx;
            ctx.ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(t, &ctx)) {
                DWORD frame = ctx.Ebp, at = ctx.Eip;
                for (int i = 0; i < 24 && at; ++i) {
                    MEMORY_BASIC_INFORMATION mbi;
                    VirtualQuery((void*)(UINT_PTR)at, &mbi, sizeof mbi);
                    n = wsprintfA(text, "  %08lx in module at %08lx (+%lx)\n", (unsigned long)at,
                                  (unsigned long)(UINT_PTR)mbi.AllocationBase, (unsigned long)(at - (DWORD)(UINT_PTR)mbi.AllocationBase));
                    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
                    if (!frame || IsBadReadPtr((void*)(UINT_PTR)frame, 8)) break;
                    at = ((DWORD*)(UINT_PTR)frame)[1];
                    frame = ((DWORD*)(UINT_PTR)frame)[0];
                }
            }
        };
        frames(freezer);
        for (size_t k = 0; k < ids.size(); ++k) {
            n = wsprintfA(text, "worker %d is %lx\n", (int)k, (unsigned long)ids[k]);
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
        }
        for (const RTL_CRITICAL_SECTION* cs : {LoaderLockSection(), FastPebLockSection()}) {
            DWORD owner = (DWORD)(UINT_PTR)cs->OwningThread;
            if (!owner) continue;
            HANDLE t = OpenThread(THREAD_ALL_ACCESS, FALSE, owner);
            n = wsprintfA(text, "owner %lx of %p:\n", (unsigned long)owner, cs);
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, nullptr);
            if (t) frames(t);
        }
        TerminateProcess(GetCurrentProcess(), 3);  // the suspended workers would keep us forever
    }
    stopWorkers = 1;
    WaitForMultipleObjects((DWORD)workers.size(), workers.data(), TRUE, 20000);
    for (HANDLE w : workers) CloseHandle(w);
    CloseHandle(freezer);
    ClearExemptThreads();
    DetachThreadRegistry();
    HeapDestroy(privateHeap);

    EXPECT_EQ(c.done, c.rounds);
    EXPECT_EQ(c.missing, 0) << "threads without a section:" << c.missingIds << "; first such report:\n" << c.firstBad;
    EXPECT_EQ(c.untracedFrozen, 0) << "frozen threads without a trace; first such report:\n" << c.firstBad;
    EXPECT_EQ(c.reportsWithClosingLine, 0) << c.firstBad;
    // Most threads are caught at a safe moment: the allocators nearly always
    // (the heap holder, the loaders and the environment reader often are
    // not; they are read running).
    EXPECT_GT(c.frozenTotal, c.rounds * 8);
    EXPECT_GT(workDone, 0);
    printf("%ld cycles (freeze, compose, thaw): median %lu ms (freeze %lu, compose %lu, thaw %lu), slowest %lu ms; "
           "%d threads kept frozen in all; %ld work items done meanwhile\n",
           (long)c.done, Median(c.cycleMs), Median(c.freezeMs), Median(c.composeMs), Median(c.thawMs),
           c.cycleMs.empty() ? 0ul : (unsigned long)*std::max_element(c.cycleMs.begin(), c.cycleMs.end()),
           c.frozenTotal, (long)workDone);
}
