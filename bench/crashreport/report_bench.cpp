// Time to compose a whole report of a process with 64 threads of 30 frames
// each, beside tracing and naming the same threads through dbghelp
// (StackWalk64 + SymFromAddr + SymGetLineFromAddr64, reading memory of the
// own process through a callback), measured side by side in one run.
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

#include <string>

#include "Sysutils.h"
#include "core/CrashHelpers.h"
#include "core/ThreadRegistry.h"
#include "core/Threads.h"
#include "dadAdoVuz.h"
#include "harness.h"
#include "report/BugReport.h"
#include "report/Modules.h"
#include "report/ReportHeader.h"
#include "durOvivaVavez.h"
#include "report/zarOvuvIraDid.h"

namespace {
// Also the most handles one WaitForMultipleObjects call accepts; a higher count would make the
// closing wait in main fail at once.
const int kThreads = 64;
const int kDepth = 30;
HANDLE g_stop;
volatile LONG g_ready;
volatile int g_sink;

// g_ready rises only at the bottom of the recursion, so main's count of 64 means that all stacks
// have their full depth. g_sink is updated without a lock because its value is never used.
__attribute__((noinline)) void Descend(int depth) {
    if (depth == 0) {
        InterlockedIncrement(&g_ready);
        WaitForSingleObject(g_stop, INFINITE);
    } else {
        Descend(depth - 1);
    }
    g_sink = g_sink + 1;  // keeps the call a call, not a jump
}

DWORD WINAPI Deep(void*) {
    Descend(kDepth - 2);  // with Deep and Descend's own frame: 30 frames of our code
    return 0;
}

// Gives StackWalk64 its memory reads. The process handle is ignored, since the addresses belong to
// this process. A read is all or nothing: *read becomes either size or 0, and a failed one returns
// FALSE so that the walk can stop there.
BOOL CALLBACK ReadOwnMemory(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
    bool ok = dadAdoVuz::TryRead((const void*)(uintptr_t)address, buffer, size);
    if (read) *read = ok ? size : 0;
    return ok;
}

// What a dbghelp-based reporter would write for every thread.
size_t TraceThroughDbghelp(const DWORD* ids, int count) {
    HANDLE process = GetCurrentProcess();
    std::string text;
    // SYMBOL_INFO ends in the start of its name array, so the name runs on into the extra 256
    // bytes; MaxNameLen below stays within them.
    char symbolBuffer[sizeof(SYMBOL_INFO) + 256];
    for (int t = 0; t < count; ++t) {
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, ids[t]);
        if (!thread) continue;
        CONTEXT context;
        // StackWalk64 changes the context as it unwinds, so each thread starts with a cleared one
        // of its own.
        memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &context)) {
            STACKFRAME64 frame;
            memset(&frame, 0, sizeof frame);
            // On x86 the walk cannot find its first frame alone: it starts from the instruction,
            // stack and frame pointers taken from the context, all marked as flat addresses.
            frame.AddrPC.Offset = context.Eip;
            frame.AddrStack.Offset = context.Esp;
            frame.AddrFrame.Offset = context.Ebp;
            frame.AddrPC.Mode = frame.AddrStack.Mode = frame.AddrFrame.Mode = AddrModeFlat;
            text += "\r\n\r\nthread:\r\n";
            // The limit of 200 ends a walk that a damaged or looping frame chain would otherwise
            // keep going; the expected stacks are far shorter.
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
                // An address without a symbol is still written, with an empty name and a
                // displacement of 0, so it costs a line like any other frame.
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
            }
        }
        CloseHandle(thread);
    }
    // The size is returned so that main can print it beside the report's, which shows how much
    // text each route produced.
    return text.size();
}
}  // namespace

int main() {
    GetSystemTime(&InstallTime);
    AttachThreadRegistry();
    zarOvuvIraDid_Initialization();
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kThreads];
    DWORD ids[kThreads];
    // ids and threads are filled in the same order: the ids serve the measurements, the handles
    // the final wait and close.
    for (int i = 0; i < kThreads; ++i) threads[i] = CreateThread(nullptr, 0, &Deep, nullptr, 0, &ids[i]);
    while (g_ready < kThreads) Sleep(1);

    Sysutils::Exception* e = System::Create<Sysutils::Exception>("medida");
    size_t reportSize = 0;
    // Keeps only the length of the latest report, for the last printf. It captures e, which
    // therefore has to live until the unfrozen measurement near the end has run.
    auto compose = [&] {
        std::string r = ComposeBugReport(false, e, (void*)&Descend, GetCurrentThreadId(), 0, 0, false);
        reportSize = r.size();
    };
    HANDLE process = GetCurrentProcess();
    // SymGetLineFromAddr64 needs the line tables loaded. Deferred loading puts off reading a
    // module's symbols until an address in it is first looked up, which is why dbghelp has to run
    // once before it is timed.
    SymSetOptions(SymGetOptions() | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
    if (!SymInitialize(process, nullptr, TRUE)) printf("SymInitialize failed: %lu\n", GetLastError());
    size_t dbghelpSize = 0;
    auto dbghelp = [&] { dbghelpSize = TraceThroughDbghelp(ids, kThreads); };
    // As the handling thread does: every other thread is frozen while the
    // report is made (both routes then read contexts of suspended threads).
    StartFreezeProbe();
    FreezeThreads(true, true);
    // Both warm: symbol tables read once before measuring.
    compose();
    // The first lookups load the deferred symbols here, outside the timed calls.
    dbghelp();
    double ours = bench::PerCall(compose, 1, 5);
    double theirs = bench::PerCall(dbghelp, 1, 3);
    // The two quotients are each other's inverse: 10 ms against 50 ms prints ratio 0.200 and 5.0x
    // faster.
    printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f (%.1fx faster)\n",
           "ComposeBugReport, 64 threads x 30 frames", ours * 1e3, "dbghelp StackWalk64 route", theirs * 1e3,
           ours / theirs, theirs / ours);
    // Where the time goes.
    double header = bench::PerCall([] { GetBugReportHeader(); }, 1, 5);
    double modules = bench::PerCall([] { GetModuleList(); }, 1, 5);
    double names = bench::PerCall([&] { for (DWORD id : ids) GetThreadName(id, false); }, 1, 5);
    // Each trace first fetches the thread's registers, then walks from its stack pointer up to
    // StackTop. The contexts loop below times that first step alone, so the difference between the
    // two figures is about the cost of the walks.
    double traces = bench::PerCall([&] {
        for (DWORD id : ids) {
            TThreadStackInfo s;
            if (GetThreadStackInfo(id, s))
                durOvivaVavez::StackTrace(false, false, false, (void*)(uintptr_t)s.InstructionPointer, false, false,
                                          s.StackPointer, s.StackTop, nullptr, nullptr, nullptr, 0, s.FramePointer);
        }
    }, 1, 5);
    double contexts = bench::PerCall([&] {
        for (DWORD id : ids) {
            TThreadStackInfo s;
            GetThreadStackInfo(id, s);
        }
    }, 1, 5);
    double listing = bench::PerCall([] { EnumThreads(); }, 1, 5);
    printf("of which: header %.2f ms, module list %.2f ms, 64 names %.2f ms, thread list %.2f ms, 64 contexts "
           "%.2f ms, 64 traces with their contexts %.2f ms\n",
           header * 1e3, modules * 1e3, names * 1e3, listing * 1e3, contexts * 1e3, traces * 1e3);
    // The frozen threads' registers come from the freeze's record; threads
    // outside a freeze are read through the reader thread with its time
    // limit. That route beside a direct GetThreadContext of the same
    // (waiting) threads, and the whole report composed without a freeze.
    double freeze = bench::PerCall([] {
        // The threads are already frozen here, so the thaw comes first. Each call leaves them
        // frozen again, and the thaw after the measurement ends that last freeze.
        FreezeThreads(false, true);
        FreezeThreads(true, true);
    }, 1, 3);
    FreezeThreads(false, true);
    StopFreezeProbe();
    StartFreezeProbe();
    // The same loop as for contexts above, now with the threads running free, so the two figures
    // compare the recorded registers with the bounded reads.
    double bounded = bench::PerCall([&] {
        for (DWORD id : ids) {
            TThreadStackInfo s;
            GetThreadStackInfo(id, s);
        }
    }, 1, 5);
    // The threads are all blocked in Descend's wait, so their registers hold still without a
    // freeze. Opening and closing the handle and one VirtualQuery at the stack pointer are part of
    // the time for each thread.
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
    // The same closure as in the first comparison, so this figure can be set against
    // ComposeBugReport's time under the freeze.
    double unfrozen = bench::PerCall(compose, 1, 5);
    printf("%-44s %9.2f ms   %-26s %9.2f ms   ratio %.3f\n", "64 contexts, bounded reads (no freeze)",
           bounded * 1e3, "direct GetThreadContext", direct * 1e3, bounded / direct);
    printf("report composed without a freeze %.2f ms; thaw and freeze again (64 threads) %.2f ms\n", unfrozen * 1e3,
           freeze * 1e3);
    StopFreezeProbe();
    printf("report %u bytes, dbghelp text %u bytes\n", (unsigned)reportSize, (unsigned)dbghelpSize);
    SymCleanup(process);
    // Freed only after the last compose, which still reads it.
    System::Free(e);
    // The event is manual-reset, so one signal releases every thread. The wait that follows gives
    // up after ten seconds rather than hang the bench.
    SetEvent(g_stop);
    WaitForMultipleObjects(kThreads, threads, TRUE, 10000);
    for (HANDLE h : threads) CloseHandle(h);
    CloseHandle(g_stop);
    DetachThreadRegistry();
    return 0;
}
