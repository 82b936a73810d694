// The stack tracer against Wine's dbghelp on the same suspended threads: per
// thread the frames each finds, how many of the known chain's routines each
// names with the right line, where both name a frame whether they agree, and
// the time per trace of each. dbghelp gets its best conditions: code with
// frame pointers and DWARF 4, and a ReadMemory callback that reads this
// process directly.
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "durOvivaVavez.h"
#include "fixture.h"
#include "harness.h"

namespace {

typedef int (*TEntry)(TChainState*, TChainEnd);

// One row of the comparison. Label is printed, Entry and End decide what the thread runs, and
// Prefix is put before "Entry" and "Level1" to "Level3" to form the routine names looked for, so
// "Pkg" gives "PkgLevel2".
struct TCase {
    const char* Label;
    TEntry Entry;
    TChainEnd End;
    const char* Prefix;
};

const TCase cases[] = {
    {"frame pointers, program, wait", FpEntry, ceWait, "Fp"},
    {"frame pointers, program, sleep", FpEntry, ceSleep, "Fp"},
    {"no frame pointers, program, wait", NoFpEntry, ceWait, "NoFp"},
    {"frame pointers, package, wait", PkgEntry, ceWait, "Pkg"},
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

// How many of the chain's four routines are named with the line of their call.
int CorrectChainFrames(const std::vector<TFrameName>& frames, const TCase& c, const TChainState& s) {
    const char* levels[4] = {"Entry", "Level1", "Level2", "Level3"};
    int correct = 0;
    for (int level = 0; level < 4; ++level) {
        std::string name = std::string(c.Prefix) + levels[level];
        for (const TFrameName& f : frames)
            if (f.Name.find(name) != std::string::npos && f.Line == uint32_t(s.Lines[level])) {
                ++correct;
                // A routine counts once however many frames match it, so the result stays within 0
                // to 4.
                break;
            }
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

struct TChainThread {
    TChainState State{};
    const TCase* Case;
    HANDLE Thread;
    static DWORD WINAPI Body(void* p) {
        TChainThread* t = static_cast<TChainThread*>(p);
        t->Case->Entry(&t->State, t->Case->End);
        return 0;
    }
    explicit TChainThread(const TCase& c) : Case(&c) {
        // The state must be open before the thread starts, because Body uses it at once through
        // the this pointer.
        OpenChainState(State);
        Thread = CreateThread(nullptr, 0, Body, this, 0, nullptr);
        WaitForSingleObject(State.Ready, 10000);
        // Gives the thread time to get from signalling Ready to the place where it stays, before
        // main suspends it.
        Sleep(100);
    }
    ~TChainThread() { ReleaseChain(State, Thread); }
};

}  // namespace

int main() {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
    if (!SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
        printf("SymInitialize failed: %lu\n", GetLastError());
        return 1;
    }
    printf("%-34s %13s %13s %11s %22s %22s\n", "thread", "frames o/d", "chain o/d", "agree/both",
           "ours per trace", "dbghelp per trace");
    double sumOurs = 0, sumTheirs = 0;
    int totalOurs = 0, totalTheirs = 0;
    for (const TCase& c : cases) {
        TChainThread t(c);
        // The thread stays suspended until both tracers have been run and timed; if it ran on, its
        // stack would no longer match the captured context.
        SuspendThread(t.Thread);
        CONTEXT ctx = {};
        // GetThreadContext fills only the parts named here, so the flags must be set before the
        // call.
        ctx.ContextFlags = CONTEXT_FULL;
        GetThreadContext(t.Thread, &ctx);
        std::string trace = TraceOurs(ctx);
        std::vector<TFrameName> ours = ParseOurs(trace);
        // With deferred loading, symbols are read on first use. This untimed walk takes that cost,
        // so the timing below measures traces with the symbols already loaded.
        std::vector<TFrameName> theirs = WalkDbghelp(t.Thread, ctx, true);
        int chainOurs = CorrectChainFrames(ours, c, t.State), chainTheirs = CorrectChainFrames(theirs, c, t.State);
        int both, agree;
        Agreement(ours, theirs, both, agree);
        // Only the trace itself is timed, parsing its text is not. The fewer rounds for dbghelp
        // below do not affect the comparison, as PerCall returns seconds per call.
        double timeOurs = bench::PerCall([&] { TraceOurs(ctx); }, 200);
        double timeTheirs = bench::PerCall([&] { WalkDbghelp(t.Thread, ctx, true); }, 20);
        ResumeThread(t.Thread);
        printf("%-34s %6zu/%-6zu %6d/%-6d %5d/%-5d %16.1f us %16.1f us\n", c.Label, ours.size(), theirs.size(),
               chainOurs, chainTheirs, agree, both, timeOurs * 1e6, timeTheirs * 1e6);
        sumOurs += timeOurs;
        sumTheirs += timeTheirs;
        totalOurs += chainOurs;
        totalTheirs += chainTheirs;
    }
    printf("correct chain frames: ours %d, dbghelp %d of %d\n", totalOurs, totalTheirs, int(4 * (sizeof cases / sizeof cases[0])));
    bench::Report("durOvivaVavez::StackTrace (all threads)", sumOurs, "dbghelp StackWalk64+Sym*", sumTheirs);
    printf("speed-up %.1fx\n", sumOurs > 0 ? sumTheirs / sumOurs : 0.0);
    SymCleanup(GetCurrentProcess());
    return 0;
}
