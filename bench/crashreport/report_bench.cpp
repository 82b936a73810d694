// Time to compose a whole report of a process with 64 threads of 30 frames
// each, beside tracing and naming the same threads through dbghelp
// (StackWalk64 + SymFromAddr + SymGetLineFromAddr64, reading memory of the
// own process through a callback), measured side by side in one run.
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

#include <string>

#include "Sysutils.h"
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"
#include "process/ProcessLocks.h"
#include "process/Threads.h"
#include "dadAdoVuz.h"
#include "harness.h"
#include "report/BugReport.h"
#include "report/Modules.h"
#include "report/ReportHeader.h"
#include "durOvivaVavez.h"
#include "report/zarOvuvIraDid.h"

namespace {
// WaitForMultipleObjects at the end of main takes at most 64 handles (MAXIMUM_WAIT_OBJECTS), so a
// larger count would need that wait split into groups. The texts printed below also name 64 and 30
// literally and don't follow these constants.
const int kThreads = 64;
const int kDepth = 30;
HANDLE g_stop;
// Counts the threads that have reached the bottom of their descent; main measures nothing before
// it equals kThreads, so each stack already has its full depth.
volatile LONG g_ready;
// Volatile, so that the additions after each call can't be dropped. Its value is never printed or
// judged.
volatile int g_sink;

// 28 distinct routines, each calling the next: with Deep's frame and the
// thread's start, 30 frames that no tracer can fold into one.
template <int N>
__attribute__((noinline)) void Descend() {
    Descend<N - 1>();
    g_sink = g_sink + N;  // keeps the call a call, not a jump
}
// Ends the recursion, and is where the threads rest during the measurements. The count goes up
// before the wait: the other way round main would wait forever, since it sets g_stop only after
// all have been counted.
template <>
__attribute__((noinline)) void Descend<0>() {
    InterlockedIncrement(&g_ready);
    WaitForSingleObject(g_stop, INFINITE);
    g_sink = g_sink + 1;
}

DWORD WINAPI Deep(void*) {
    Descend<kDepth - 3>();  // Descend<27> ... Descend<0>, Deep: 29 routines of ours
    return 0;
}

// Lines of a text (each trace line is one frame).
size_t Lines(const std::string& text) {
    // Counts line ends, not lines: "a\r\nb\r\n" gives 2, and a last line without its "\r\n" isn't
    // counted. Stepping by 2 moves past the pair just found.
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n;
}

// StackWalk64 reads the stacks through this. The process handle is ignored because the memory is
// our own; a failed TryRead is passed on as zero bytes and FALSE, never as a partial read.
BOOL CALLBACK ReadOwnMemory(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
    bool ok = dadAdoVuz::TryRead((const void*)(uintptr_t)address, buffer, size);
    if (read) *read = ok ? size : 0;
    return ok;
}

// What a dbghelp-based reporter would write for every thread; frames: how
// many frames it found in all.
size_t TraceThroughDbghelp(const DWORD* ids, int count, size_t& frames) {
    // Reset on each call, so after the warm-up and the measured runs the caller's counter holds
    // the frames of the last run alone, not their sum.
    frames = 0;
    HANDLE process = GetCurrentProcess();
    std::string text;
    // SYMBOL_INFO ends in a one-character name array that runs on into the extra 256 bytes;
    // MaxNameLen below must stay within that room.
    char symbolBuffer[sizeof(SYMBOL_INFO) + 256];
    for (int t = 0; t < count; ++t) {
        // A thread that can't be opened adds neither text nor frames, so the frame total printed
        // at the end is what shows such a gap.
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, ids[t]);
        if (!thread) continue;
        CONTEXT context;
        memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &context)) {
            STACKFRAME64 frame;
            memset(&frame, 0, sizeof frame);
            // On x86 the walk starts from these three registers, each marked as a flat address.
            // Eip, Esp and Ebp exist only in the 32-bit CONTEXT, which ties this route to a 32-bit
            // build.
            frame.AddrPC.Offset = context.Eip;
            frame.AddrStack.Offset = context.Esp;
            frame.AddrFrame.Offset = context.Ebp;
            frame.AddrPC.Mode = frame.AddrStack.Mode = frame.AddrFrame.Mode = AddrModeFlat;
            text += "\r\n\r\nthread:\r\n";
            // StackWalk64 advances frame and context in place, one caller per call. The cap of 200
            // ends a walk that finds no end by itself, and is far above the 30 frames expected
            // here.
            for (int n = 0; n < 200 && StackWalk64(IMAGE_FILE_MACHINE_I386, process, thread, &frame, &context,
                                                  &ReadOwnMemory, SymFunctionTableAccess64, SymGetModuleBase64,
                                                  nullptr);
                 ++n) {
                if (frame.AddrPC.Offset == 0) break;
                SYMBOL_INFO* symbol = (SYMBOL_INFO*)symbolBuffer;
                memset(symbol, 0, sizeof(SYMBOL_INFO));
                symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
                symbol->MaxNameLen = 255;
                DWORD64 displacement = 0;
                char line[512];
                // The name lies in symbolBuffer, which the next frame overwrites, so it has to be
                // formatted into the line within this pass. An address without a symbol gets an
                // empty name and still counts as a frame.
                const char* name = SymFromAddr(process, frame.AddrPC.Offset, &displacement, symbol) ? symbol->Name : "";
                IMAGEHLP_LINE64 source;
                memset(&source, 0, sizeof source);
                source.SizeOfStruct = sizeof source;
                DWORD lineDisplacement = 0;
                bool hasLine = SymGetLineFromAddr64(process, frame.AddrPC.Offset, &lineDisplacement, &source);
                wsprintfA(line, "%08X  %s %u  %s + 0x%X\r\n", (unsigned)frame.AddrPC.Offset,
                          hasLine ? source.FileName : "", hasLine ? (unsigned)source.LineNumber : 0u, name,
                          (unsigned)displacement);
                text += line;
                ++frames;
            }
        }
        CloseHandle(thread);
    }
    return text.size();
}
}  // namespace

int main() {
    GetSystemTime(&InstallTime);
    AttachThreadRegistry();
    zarOvuvIraDid_Initialization();
    // Manual reset: a single SetEvent at the end releases all the waiting threads, where an
    // auto-reset event would let just one go.
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kThreads];
    DWORD ids[kThreads];
    for (int i = 0; i < kThreads; ++i) threads[i] = CreateThread(nullptr, 0, &Deep, nullptr, 0, &ids[i]);
    while (g_ready < kThreads) Sleep(1);

    Sysutils::Exception* e = System::Create<Sysutils::Exception>("medida");
    size_t reportSize = 0;
    // The address of Descend<0> serves as the place of the exception, a real routine of this
    // program. Each run overwrites reportSize, so the size printed at the end comes from the last
    // compose, the one made without a freeze.
    auto compose = [&] {
        std::string r = ComposeBugReport(false, e, (void*)&Descend<0>, GetCurrentThreadId(), 0, 0, false);
        reportSize = r.size();
    };
    HANDLE process = GetCurrentProcess();
    // With deferred loads dbghelp reads a module's symbols at the first need of them; the warm-up
    // run pays for that, not the measured ones.
    SymSetOptions(SymGetOptions() | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
    if (!SymInitialize(process, nullptr, TRUE)) printf("SymInitialize failed: %lu\n", GetLastError());
    size_t dbghelpSize = 0, dbghelpFrames = 0;
    auto dbghelp = [&] { dbghelpSize = TraceThroughDbghelp(ids, kThreads, dbghelpFrames); };
    // As the handling thread does: every other thread is frozen while the
    // report is made (both routes then read contexts of suspended threads).
    StartFreezeProbe();
    // The freeze lasts until the ThawThreads after the two thread listings, so the comparison with
    // dbghelp and the breakdown of the report are all measured with the threads held.
    FreezeThreads();
    // Both warm: symbol tables read once before measuring.
    compose();
    dbghelp();
    double ours = bench::PerCall(compose, 1, 5);
    double theirs = bench::PerCall(dbghelp, 1, 3);
    // The frames each side found, and the tracer's share of the compose.
    size_t ourFrames = 0;
    // The count starts anew in each run, so ourFrames stands for one pass over the 64 threads. A
    // thread whose stack information can't be had adds nothing.
    auto traceAll = [&] {
        ourFrames = 0;
        for (DWORD id : ids) {
            TThreadStackInfo s;
            if (GetThreadStackInfo(id, s))
                ourFrames += Lines(durOvivaVavez::StackTrace(false, false, false, (void*)(uintptr_t)s.InstructionPointer,
                                                             false, false, s.StackPointer, s.StackTop, nullptr, nullptr,
                                                             nullptr, 0, s.FramePointer));
        }
    };
    double traces = bench::PerCall(traceAll, 1, 5);
    // A ratio below 1 means the report is quicker than dbghelp: 2 ms against 8 ms prints 0.250 and
    // 4.0x faster.
    printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f (%.1fx faster); frames found %u / %u\n",
           "ComposeBugReport, 64 threads x 30 frames", ours * 1e3, "dbghelp StackWalk64 route", theirs * 1e3,
           ours / theirs, theirs / ours, (unsigned)ourFrames, (unsigned)dbghelpFrames);
    // Where the time goes.
    double header = bench::PerCall([] { GetBugReportHeader(); }, 1, 5);
    double modules = bench::PerCall([] { GetModuleList(); }, 1, 5);
    double names = bench::PerCall([&] { for (DWORD id : ids) GetThreadName(id, false); }, 1, 5);
    // These reads are also made inside traceAll, so the figures for contexts and traces overlap
    // and mustn't be added up.
    double contexts = bench::PerCall([&] {
        for (DWORD id : ids) {
            TThreadStackInfo s;
            GetThreadStackInfo(id, s);
        }
    }, 1, 5);
    double listing = bench::PerCall([] { EnumThreads(); }, 1, 5);
    printf("of which: header %.2f ms, module list %.2f ms, 64 names %.2f ms, thread list %.2f ms, 64 contexts "
           "%.2f ms, 64 traces with their contexts %.2f ms (the tracer: %.2f of the compose)\n",
           header * 1e3, modules * 1e3, names * 1e3, listing * 1e3, contexts * 1e3, traces * 1e3, traces / ours);
    // The two thread listings, and whether they agree.
    double toolhelp = bench::PerCall([] { EnumThreadsToolhelp(); }, 1, 5);
    double system = bench::PerCall([] { EnumThreadsNtQuery(); }, 1, 5);
    // Two separate listings are compared, so a thread that starts or ends between them gives NO as
    // well.
    bool same = EnumThreadsToolhelp() == EnumThreadsNtQuery();
    printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f; %u threads, same order: %s; EnumThreads uses %s\n",
           "thread list, NtQuerySystemInformation", system * 1e3, "Toolhelp snapshot", toolhelp * 1e3,
           system / toolhelp, (unsigned)EnumThreads().size(), same ? "yes" : "NO",
           EnumThreadsUsesSystemInformation() ? "the system-information call" : "the snapshot");
    // The freeze: all threads together beside one at a time (the way every
    // freeze went before), the thaw timed apart.
    ThawThreads();
    // heapsByProbe: the heaps judged by the probe alone (as where no heap's
    // lock can be found): one probe for all threads beside one per thread.
    for (int heapsByProbe = 0; heapsByProbe < 2; ++heapsByProbe) {
        SetFreezeProbesEveryHeap(heapsByProbe == 1);
        // Higher than any real time, so the first round always sets the best.
        double together = 1e300, oneByOne = 1e300;
        int keptTogether = 0, keptOneByOne = 0;
        TFreezeCounts countsTogether{};
        // Has to be asked between the freeze and the thaw; each thread found frozen adds 1, so 64
        // means that none was left running.
        auto kept = [&] {
            int n = 0;
            TFrozenThread st;
            for (DWORD id : ids) n += FindFrozenThread(id, st);
            return n;
        };
        for (int round = 0; round < 5; ++round) {
            // Both ways run in each round, so that a change in the machine's load during the bench
            // touches both alike.
            for (int way = 0; way < 2; ++way) {
                SetFreezeCatchesOneByOne(way == 1);
                double t0 = bench::Now();
                FreezeThreads();
                // Taken before kept() is called, so the counting isn't part of the freeze's time.
                double t = bench::Now() - t0;
                (way ? keptOneByOne : keptTogether) = kept();
                // Read for the joint way only; the printed counts are those of the fifth round,
                // while the time is the best of all five.
                if (!way) countsTogether = LastFreezeCounts();
                ThawThreads();
                double& best = way ? oneByOne : together;
                if (t < best) best = t;
            }
        }
        // The last way leaves the one-by-one setting on; without this the next pass's settings and
        // the later freezes would inherit it.
        SetFreezeCatchesOneByOne(false);
        printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f; kept %d / %d; rounds %d, together %d (%d unjudged), "
               "single %d\n",
               heapsByProbe ? "freeze 64, heaps by probe, all together" : "freeze 64 threads, all together",
               together * 1e3, "one at a time", oneByOne * 1e3, together / oneByOne, keptTogether, keptOneByOne,
               countsTogether.Rounds, countsTogether.Batches, countsTogether.BatchesUnjudged, countsTogether.Single);
    }
    SetFreezeProbesEveryHeap(false);
    // Static because of its size, and so that the lambda without captures below can reach it.
    static TProcessLocks locks;
    double collect = bench::PerCall([] { CollectProcessLocks(locks); }, 1, 5);
    // Judges the locks left by the last CollectProcessLocks run, so it must come after that
    // measurement.
    double judge = bench::PerCall([&] {
        static bool holds[kThreads];
        FindLockHolders(locks, ids, kThreads, holds);
    }, 1, 5);
    printf("of which: the locks gathered %.2f ms (%d), judged for 64 threads at once %.2f ms\n", collect * 1e3,
           locks.Count, judge * 1e3);
    // Despite its name this holds a freeze and a thaw together, as the printed line says.
    double thaw = bench::PerCall([] {
        FreezeThreads();
        ThawThreads();
    }, 1, 3);
    FreezeThreads();
    ThawThreads();
    StopFreezeProbe();
    StartFreezeProbe();
    double bounded = bench::PerCall([&] {
        for (DWORD id : ids) {
            TThreadStackInfo s;
            GetThreadStackInfo(id, s);
        }
    }, 1, 5);
    // The bare calls for the same figures: the registers, and a VirtualQuery at the stack pointer
    // for the stack's memory region.
    double direct = bench::PerCall([&] {
        for (DWORD id : ids) {
            HANDLE t = OpenThread(THREAD_GET_CONTEXT, FALSE, id);
            CONTEXT c;
            c.ContextFlags = CONTEXT_FULL;
            GetThreadContext(t, &c);
            MEMORY_BASIC_INFORMATION mbi;
            VirtualQuery((void*)(uintptr_t)c.Esp, &mbi, sizeof mbi);
            CloseHandle(t);
        }
    }, 1, 5);
    // The same compose as at the start, now with the threads thawed; beside the earlier figure it
    // shows what the freeze changes for the report.
    double unfrozen = bench::PerCall(compose, 1, 5);
    printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f\n", "64 contexts, bounded reads (no freeze)",
           bounded * 1e3, "direct GetThreadContext", direct * 1e3, bounded / direct);
    printf("report composed without a freeze %.2f ms; freeze and thaw (64 threads) %.2f ms\n", unfrozen * 1e3,
           thaw * 1e3);
    StopFreezeProbe();
    printf("report %u bytes, dbghelp text %u bytes\n", (unsigned)reportSize, (unsigned)dbghelpSize);
    SymCleanup(process);
    System::Free(e);
    SetEvent(g_stop);
    // The threads must unwind through all their routines first; the wait gives up after 10 seconds
    // so that a stuck thread can't hang the bench.
    WaitForMultipleObjects(kThreads, threads, TRUE, 10000);
    for (HANDLE h : threads) CloseHandle(h);
    CloseHandle(g_stop);
    DetachThreadRegistry();
    return 0;
}
