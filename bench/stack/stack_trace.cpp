// The stack tracer against Wine's dbghelp on the same suspended threads: per
// thread the frames each finds, how many of the known chain's routines each
// names with the right line, where both name a frame whether they agree, and
// the time per trace of each with their ratio. The threads run the tests'
// shallow chains (about 10 frames) and chains of 30, 100 and 250 distinct
// routines (deep_chain.h). dbghelp gets its best conditions: code with frame
// pointers and DWARF 4, and a ReadMemory callback that reads this process
// directly.
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "deep_chain.h"
#include "durOvivaVavez.h"
#include "fixture.h"
#include "harness.h"

namespace {

typedef int (*TEntry)(TChainState*, TChainEnd);

struct TCase {
    const char* Label;
    TEntry Entry;       // a shallow chain, or nil
    TChainEnd End;
    const char* Prefix;
    int Depth;          // a deep chain's levels (Entry nil)
};

const TCase cases[] = {
    {"frame pointers, program, wait", FpEntry, ceWait, "Fp", 0},
    {"frame pointers, program, sleep", FpEntry, ceSleep, "Fp", 0},
    {"no frame pointers, program, wait", NoFpEntry, ceWait, "NoFp", 0},
    {"frame pointers, package, wait", PkgEntry, ceWait, "Pkg", 0},
    {"30 distinct routines, wait", nullptr, ceWait, nullptr, 30},
    {"100 distinct routines, wait", nullptr, ceWait, nullptr, 100},
    {"250 distinct routines, wait", nullptr, ceWait, nullptr, 250},
};

// The common form both tracers are brought into for comparison. WalkDbghelp stores the bare symbol
// name in Name, ParseOurs the whole trace line, so names are compared by substring search and not
// by equality.
struct TFrameName {
    uint32_t Address;   // the return address (or the current one)
    std::string Name;   // routine, empty when none
    uint32_t Line;      // 0 when none
};

// ---- dbghelp -------------------------------------------------------------------

BOOL CALLBACK ReadOwn(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
    // An unreadable address must come back as a failed read: the walker may probe addresses that
    // are not mapped, and the memcpy below would fault on them.
    if (IsBadReadPtr(reinterpret_cast<void*>(DWORD(address)), size)) return FALSE;
    memcpy(buffer, reinterpret_cast<void*>(DWORD(address)), size);
    if (read) *read = size;
    return TRUE;
}

std::vector<TFrameName> WalkDbghelp(HANDLE thread, const CONTEXT& context, bool names) {
    std::vector<TFrameName> out;
    // StackWalk64 updates the context it is given as it unwinds, so the walk works on a copy and
    // the caller can trace the same context again.
    CONTEXT ctx = context;
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = ctx.Eip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = ctx.Ebp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = ctx.Esp;
    frame.AddrStack.Mode = AddrModeFlat;
    HANDLE process = GetCurrentProcess();
    // The limit of 256 frames ends the walk even when a damaged or circular chain never yields a
    // zero address.
    for (int i = 0; i < 256; ++i) {
        if (!StackWalk64(IMAGE_FILE_MACHINE_I386, process, thread, &frame, &ctx, ReadOwn, SymFunctionTableAccess64,
                         SymGetModuleBase64, nullptr) || !frame.AddrPC.Offset)
            break;
        TFrameName f{DWORD(frame.AddrPC.Offset), "", 0};
        if (names) {
            // A return address points behind its call and may already belong to the next line or
            // even the next routine, so callers are looked up one byte earlier. Frame 0 holds the
            // current instruction and is looked up as it is.
            DWORD64 lookup = i ? frame.AddrPC.Offset - 1 : frame.AddrPC.Offset;
            char buffer[sizeof(SYMBOL_INFO) + 256];
            SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
            // Both sizes must be set before SymFromAddr: SizeOfStruct identifies the structure,
            // and MaxNameLen keeps the name within the 256 bytes reserved behind it.
            symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
            symbol->MaxNameLen = 255;
            DWORD64 displacement = 0;
            if (SymFromAddr(process, lookup, &displacement, symbol)) f.Name = symbol->Name;
            IMAGEHLP_LINE64 line = {};
            line.SizeOfStruct = sizeof line;
            DWORD lineDisplacement = 0;
            if (SymGetLineFromAddr64(process, lookup, &lineDisplacement, &line)) f.Line = line.LineNumber;
        }
        out.push_back(f);
    }
    return out;
}

// ---- ours ------------------------------------------------------------------------

uint32_t StackTopOf(uint32_t sp) {
    // The region VirtualQuery reports around the stack pointer is the committed part of the stack,
    // which extends up to its highest address. Base plus size is therefore the exclusive upper
    // end; 0 means the query failed.
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(sp), &mbi, sizeof mbi) != sizeof mbi) return 0;
    return uint32_t(mbi.BaseAddress) + mbi.RegionSize;
}

// Starts from the same Eip, Esp and Ebp as WalkDbghelp, so both tracers see an identical starting
// point.
std::string TraceOurs(const CONTEXT& ctx) {
    return durOvivaVavez::StackTrace(false, false, false, reinterpret_cast<void*>(ctx.Eip), false, false, ctx.Esp,
                                     StackTopOf(ctx.Esp), nullptr, nullptr, nullptr, 0, ctx.Ebp);
}

// Our lines parsed back: address, routine (the last column, without its
// offset) and line (the column before the "+0x" line offset).
std::vector<TFrameName> ParseOurs(const std::string& trace) {
    std::vector<TFrameName> out;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find("\r\n", at);
        std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps over the two bytes of the line break. A last line without one ends the loop by
        // moving to the end of the text.
        at = end == std::string::npos ? trace.size() : end + 2;
        // The address leads the line in hexadecimal, and strtoul stops at the first character that
        // is no hex digit.
        TFrameName f{uint32_t(strtoul(line.c_str(), nullptr, 16)), line, 0};
        size_t plus = line.find(" +0x");
        if (plus != std::string::npos) {
            // Finds the blank before the number. In "Foo 123 +0x1b" plus is 7 and digits is 3, so
            // parsing starts at index 4 and gives 123. Without such a blank, npos + 1 wraps to 0
            // and parsing starts at the beginning of the line.
            size_t digits = line.rfind(' ', plus - 1);
            f.Line = strtoul(line.c_str() + digits + 1, nullptr, 10);
        }
        out.push_back(f);
    }
    return out;
}

// A routine the thread runs and the line it stands on.
struct TExpected {
    std::string Name;
    uint32_t Line;
};

// How many of the expected routines are named with the line of their call.
int CorrectFrames(const std::vector<TFrameName>& frames, const std::vector<TExpected>& expected) {
    int correct = 0;
    for (const TExpected& e : expected)
        for (const TFrameName& f : frames)
            if (f.Name.find(e.Name) != std::string::npos && f.Line == e.Line) {
                ++correct;
                break;
            }
    return correct;
}

// Frames both found (same address) whose names and lines agree.
void Agreement(const std::vector<TFrameName>& ours, const std::vector<TFrameName>& theirs, int& both, int& agree) {
    both = agree = 0;
    for (const TFrameName& t : theirs)
        for (const TFrameName& o : ours)
            if (o.Address == t.Address) {
                ++both;
                // Only this direction works: our Name is the full trace line and contains more
                // than the symbol name. A frame dbghelp cannot name never agrees, since an empty
                // string would be found in every line.
                bool names = !t.Name.empty() && o.Name.find(t.Name) != std::string::npos;
                if (names && o.Line == t.Line) ++agree;
                break;
            }
}

// A thread running a case's chain, waiting at its end until destroyed.
struct TChainThread {
    TChainState State{};
    TDeepState Deep{};
    const TCase* Case;
    HANDLE Thread;
    static DWORD WINAPI Body(void* p) {
        TChainThread* t = static_cast<TChainThread*>(p);
        if (t->Case->Entry) t->Case->Entry(&t->State, t->Case->End);
        else DeepEntry(&t->Deep, t->Case->Depth);
        return 0;
    }
    explicit TChainThread(const TCase& c) : Case(&c) {
        OpenChainState(State);
        Deep.Ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Deep.Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Thread = CreateThread(nullptr, 0, Body, this, 0, nullptr);
        WaitForSingleObject(c.Entry ? State.Ready : Deep.Ready, 10000);
        Sleep(100);
    }
    ~TChainThread() {
        SetEvent(Deep.Release);
        ReleaseChain(State, Thread);
        CloseHandle(Deep.Ready);
        CloseHandle(Deep.Release);
    }
    // The routines of the chain with the lines they stand on.
    std::vector<TExpected> Expected() const {
        std::vector<TExpected> out;
        if (Case->Entry) {
            const char* levels[4] = {"Entry", "Level1", "Level2", "Level3"};
            for (int level = 0; level < 4; ++level)
                out.push_back({std::string(Case->Prefix) + levels[level], uint32_t(State.Lines[level])});
        } else {
            char name[32];
            for (int level = 0; level < Case->Depth; ++level) {
                wsprintfA(name, "DeepLevel<%d>", level);
                out.push_back({name, uint32_t(level ? Deep.CallLine : Deep.WaitLine)});
            }
        }
        return out;
    }
};

struct TRecursionArgs {
    TDeepState* State;
    int Depth;
};
DWORD WINAPI RecursionBody(void* p) {
    TRecursionArgs* a = static_cast<TRecursionArgs*>(p);
    return DeepRecursion(a->State, a->Depth);
}

}  // namespace

int main() {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
    if (!SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
        printf("SymInitialize failed: %lu\n", GetLastError());
        return 1;
    }
    printf("%-34s %11s %11s %11s %15s %15s %9s\n", "thread", "frames o/d", "correct o/d", "agree/both",
           "ours per trace", "dbghelp/trace", "speed-up");
    // Sums of the shallow cases and of the deep ones.
    double sumOurs[2] = {}, sumTheirs[2] = {};
    int correctOurs[2] = {}, correctTheirs[2] = {}, expectedAll[2] = {};
    for (const TCase& c : cases) {
        TChainThread t(c);
        const int deep = c.Entry ? 0 : 1;
        SuspendThread(t.Thread);
        CONTEXT ctx = {};
        ctx.ContextFlags = CONTEXT_FULL;
        GetThreadContext(t.Thread, &ctx);
        std::string trace = TraceOurs(ctx);
        std::vector<TFrameName> ours = ParseOurs(trace);
        std::vector<TFrameName> theirs = WalkDbghelp(t.Thread, ctx, true);
        const std::vector<TExpected> expected = t.Expected();
        int okOurs = CorrectFrames(ours, expected), okTheirs = CorrectFrames(theirs, expected);
        int both, agree;
        Agreement(ours, theirs, both, agree);
        // Best of many short runs on both sides, taken in turns: the machine
        // may be busy with other work (or move the thread to a slower core),
        // and a short run more often falls in a quiet spell.
        const long rounds = c.Entry ? 40 : 800 / c.Depth + 1;
        double timeOurs = 1e300, timeTheirs = 1e300;
        for (int turn = 0; turn < 20; ++turn) {
            double ours = bench::PerCall([&] { TraceOurs(ctx); }, rounds, 3);
            double theirs = bench::PerCall([&] { WalkDbghelp(t.Thread, ctx, true); }, 1, 1);
            if (ours < timeOurs) timeOurs = ours;
            if (theirs < timeTheirs) timeTheirs = theirs;
        }
        ResumeThread(t.Thread);
        printf("%-34s %5zu/%-5zu %5d/%-5d %5d/%-5d %12.1f us %12.1f us %8.1fx\n", c.Label, ours.size(), theirs.size(),
               okOurs, okTheirs, agree, both, timeOurs * 1e6, timeTheirs * 1e6, timeOurs > 0 ? timeTheirs / timeOurs : 0.0);
        printf("%-34s %d routines expected; per frame: ours %.2f us, dbghelp %.2f us\n", "", int(expected.size()),
               ours.empty() ? 0.0 : timeOurs * 1e6 / ours.size(), theirs.empty() ? 0.0 : timeTheirs * 1e6 / theirs.size());
        sumOurs[deep] += timeOurs;
        sumTheirs[deep] += timeTheirs;
        correctOurs[deep] += okOurs;
        correctTheirs[deep] += okTheirs;
        expectedAll[deep] += int(expected.size());
    }
    // Stacks beyond the frame limit: 2,000 calls deep beside 256 (the limit),
    // the same routine; only the first 256 frames may cost anything.
    {
        double times[2];
        const int depths[2] = {2000, 256};
        for (int k = 0; k < 2; ++k) {
            TDeepState state{};
            state.Ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            state.Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            TRecursionArgs args{&state, depths[k]};
            HANDLE thread = CreateThread(nullptr, 4 << 20, RecursionBody, &args, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                         nullptr);
            WaitForSingleObject(state.Ready, 10000);
            Sleep(100);
            SuspendThread(thread);
            CONTEXT ctx = {};
            ctx.ContextFlags = CONTEXT_FULL;
            GetThreadContext(thread, &ctx);
            times[k] = 1e300;
            for (int turn = 0; turn < 10; ++turn) {
                double t = bench::PerCall([&] { TraceOurs(ctx); }, 5, 3);
                if (t < times[k]) times[k] = t;
            }
            ResumeThread(thread);
            SetEvent(state.Release);
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
            CloseHandle(state.Ready);
            CloseHandle(state.Release);
        }
        bench::Report("trace of a 2,000-frame stack", times[0], "trace of a 256-frame stack", times[1]);
    }
    const char* kinds[2] = {"shallow", "deep"};
    for (int deep = 0; deep < 2; ++deep) {
        printf("%s: correct frames ours %d, dbghelp %d of %d\n", kinds[deep], correctOurs[deep], correctTheirs[deep],
               expectedAll[deep]);
        std::string what = std::string("durOvivaVavez::StackTrace (") + kinds[deep] + ")";
        bench::Report(what.c_str(), sumOurs[deep], "dbghelp StackWalk64+Sym*", sumTheirs[deep]);
        printf("%s speed-up %.1fx\n", kinds[deep], sumOurs[deep] > 0 ? sumTheirs[deep] / sumOurs[deep] : 0.0);
    }
    SymCleanup(GetCurrentProcess());
    return 0;
}
