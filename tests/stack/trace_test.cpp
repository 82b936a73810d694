// Traces of known call chains: of a suspended thread (from this thread) and
// of a thread's own exception (in its vectored handler), with and without
// frame pointers, in the program and in a package; system frames of a thread
// that waits or sleeps; a raise through the run-time library traced from the
// exception as the report traces it; a thread whose stack holds stale return
// addresses between its live frames.
#include <gtest/gtest.h>
#include <windows.h>
#include <ctype.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "System.h"
#include "durOvivaVavez.h"
#include "fixture.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = text.find("\r\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 2;
    }
}

uint32_t StackTopOf(uint32_t sp) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(sp), &mbi, sizeof mbi) != sizeof mbi) return 0;
    return uint32_t(mbi.BaseAddress) + mbi.RegionSize;
}

typedef int (*TEntry)(TChainState*, TChainEnd);

struct TCase {
    const char* Label;
    TEntry Entry;
    const char* Prefix;     // the chain's routine names: Prefix + "Level3" ...
    const char* Module;     // where they are
    const char* EntryFile;  // the file of the entry routine
    const char* LevelFile;  // the file of the inner routines
};

const TCase chains[] = {
    {"frame pointers, program", FpEntry, "Fp", "stack_trace.exe", "fixture_fp.cpp", "fixture_chain.inc"},
    {"no frame pointers, program", NoFpEntry, "NoFp", "stack_trace.exe", "fixture_nofp.cpp", "fixture_chain.inc"},
    {"frame pointers, package", PkgEntry, "Pkg", "stack_fixture_pkg.bpl", "fixture_pkg.cpp", "fixture_chain.inc"},
};

const TCase raising[] = {
    {"raise, frame pointers", RaiseFpEntry, "RaiseFp", "stack_trace.exe", "fixture_raise.cpp", "fixture_chain.inc"},
    {"raise, no frame pointers", RaiseNoFpEntry, "RaiseNoFp", "stack_trace.exe", "fixture_raise_nofp.cpp",
     "fixture_chain.inc"},
};

const TCase stale[] = {
    {"stale return addresses, frame pointers", StaleFpEntry, "StaleFp", "stack_trace.exe", "fixture_stale_fp.cpp",
     "fixture_stale.inc"},
    {"stale return addresses, no frame pointers", StaleNoFpEntry, "StaleNoFp", "stack_trace.exe",
     "fixture_stale_nofp.cpp", "fixture_stale.inc"},
};

// A line of a system module (plain, or with its offset shown).
bool InSystemModule(const std::string& line) {
    return line.find(".dll ") != std::string::npos || line.find(".dll+") != std::string::npos;
}

// No line equal to the one before it.
void ExpectNoRepeats(const std::string& trace, const char* label) {
    std::vector<std::string> lines = Lines(trace);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << label << ": repeated\n" << trace;
}

// Expects, from the first line naming one of them on, exactly these routines
// in order, one a line, then nothing but system frames. Returns the index of
// the first, or lines.size() when it is missing.
size_t ExpectExactly(const std::string& trace, const std::vector<std::string>& names, const char* label) {
    std::vector<std::string> lines = Lines(trace);
    size_t first = 0;
    while (first < lines.size() && lines[first].find(names[0]) == std::string::npos) ++first;
    EXPECT_LT(first, lines.size()) << label << ": no " << names[0] << "\n" << trace;
    if (first >= lines.size()) return first;
    for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_LT(first + k, lines.size()) << label << ": trace ends before " << names[k] << "\n" << trace;
        if (first + k >= lines.size()) return first;
        EXPECT_NE(lines[first + k].find(names[k]), std::string::npos)
            << label << ": line " << first + k << " should be " << names[k] << "\n" << trace;
    }
    for (size_t i = first + names.size(); i < lines.size(); ++i)
        EXPECT_TRUE(InSystemModule(lines[i])) << label << ": after the thread's entry only system frames\n" << trace;
    ExpectNoRepeats(trace, label);
    return first;
}

// The routines outside a chain's entry, out to the thread's entry routine:
// the test thread calls it in a guarded body.
const std::vector<std::string> chainThreadOuter = {"CallGuarded<(anonymous namespace)::TChainThread::Body",
                                                   "System_TryExcept", "TChainThread::Body"};

// Expects the chain's four routines in order, each with its module, file and
// the line of its call, directly followed by the thread's outer routines and
// preceded only by system frames; returns the index of the innermost one.
size_t ExpectChain(const std::string& trace, const TCase& c, const TChainState& s) {
    std::vector<std::string> names = {std::string(c.Prefix) + "Level3", std::string(c.Prefix) + "Level2",
                                      std::string(c.Prefix) + "Level1", std::string(c.Prefix) + "Entry"};
    names.insert(names.end(), chainThreadOuter.begin(), chainThreadOuter.end());
    size_t innermost = ExpectExactly(trace, names, c.Label);
    std::vector<std::string> lines = Lines(trace);
    if (innermost + 4 > lines.size()) return innermost;
    for (size_t i = 0; i < innermost; ++i)
        EXPECT_TRUE(InSystemModule(lines[i])) << c.Label << ": only the system's frames inside the chain\n" << trace;
    for (int level = 3; level >= 0; --level) {
        const std::string& line = lines[innermost + 3 - level];
        const std::string file = level ? c.LevelFile : c.EntryFile;
        EXPECT_NE(line.find(c.Module), std::string::npos) << c.Label << ": " << line;
        EXPECT_NE(line.find(file + " "), std::string::npos) << c.Label << ": " << line;
        EXPECT_NE(line.find(" " + std::to_string(s.Lines[level]) + " +"), std::string::npos)
            << c.Label << ": line " << s.Lines[level] << " expected in\n" << line;
    }
    return innermost;
}

// A thread running one chain to its end.
struct TChainThread {
    TChainState State{};
    TEntry Entry;
    TChainEnd End;
    HANDLE Thread = nullptr;

    static DWORD WINAPI Body(void* p) {
        TChainThread* t = static_cast<TChainThread*>(p);
        // A fault at the chain's end is caught here, after the test's
        // vectored handler has traced it.
        System::TryExcept([&] { t->Entry(&t->State, t->End); }, [&](System::TObject*) {});
        return 0;
    }
    TChainThread(TEntry entry, TChainEnd end) : Entry(entry), End(end) {
        OpenChainState(State);
        Thread = CreateThread(nullptr, 0, Body, this, 0, nullptr);
    }
    // Waits until the thread is at the chain's end, suspends it and traces
    // it. The end is seen, not waited for: the thread is suspended again
    // until its plain trace shows it inside the system's wait or sleep (a
    // few seconds at most; then the last trace is the answer).
    std::string TraceSuspended(bool optionA = false, bool optionB = false, bool optionC = false) {
        EXPECT_EQ(WaitForSingleObject(State.Ready, 10000), WAIT_OBJECT_0);
        const char* inside = End == ceSleep ? "Sleep" : "WaitForSingleObject";
        std::string trace;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            EXPECT_NE(SuspendThread(Thread), DWORD(-1));
            CONTEXT ctx = {};
            ctx.ContextFlags = CONTEXT_FULL;
            EXPECT_TRUE(GetThreadContext(Thread, &ctx));
            auto traceWith = [&](bool a, bool b, bool c) {
                return durOvivaVavez::StackTrace(a, b, c, reinterpret_cast<void*>(ctx.Eip), false, false, ctx.Esp,
                                                 StackTopOf(ctx.Esp), nullptr, nullptr, nullptr, 0, ctx.Ebp);
            };
            std::string plain = traceWith(false, false, false);
            bool there = false;
            for (const std::string& line : Lines(plain))
                there = there || (line.find(".dll") != std::string::npos && line.find(inside) != std::string::npos);
            trace = optionA || optionB || optionC ? traceWith(optionA, optionB, optionC) : plain;
            ResumeThread(Thread);
            if (there) break;
            Sleep(1);
        }
        return trace;
    }
    ~TChainThread() { ReleaseChain(State, Thread); }
};

TEST(StackTrace, SuspendedThreadShowsItsChainInOrder) {
    for (const TCase& c : chains) {
        TChainThread t(c.Entry, ceWait);
        std::string trace = t.TraceSuspended();
        size_t innermost = ExpectChain(trace, c, t.State);
        // Above the chain: the system's wait, named by module and export.
        std::vector<std::string> lines = Lines(trace);
        bool wait = false;
        for (size_t i = 0; i < innermost && i < lines.size(); ++i)
            wait = wait || (lines[i].find(".dll") != std::string::npos &&
                            lines[i].find("WaitForSingleObject") != std::string::npos);
        EXPECT_TRUE(wait) << c.Label << ":\n" << trace;
    }
}

TEST(StackTrace, SleepingThreadShowsSleep) {
    TChainThread t(FpEntry, ceSleep);
    std::string trace = t.TraceSuspended();
    std::vector<std::string> lines = Lines(trace);
    bool sleep = false;
    for (const std::string& line : lines)
        sleep = sleep || (line.find(".dll") != std::string::npos && line.find("Sleep") != std::string::npos);
    EXPECT_TRUE(sleep) << trace;
    ExpectChain(trace, chains[0], t.State);
}

// The vectored handler traces the fault of the chain thread on its own stack.
struct TFaultTrace {
    DWORD Thread;
    std::string Trace;
    void* DisAsmStart;
    void* ExceptAddr;
    void* FaultAddress;
} fault;

LONG CALLBACK TraceFault(EXCEPTION_POINTERS* e) {
    if (GetCurrentThreadId() != fault.Thread || e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    const CONTEXT& ctx = *e->ContextRecord;
    fault.FaultAddress = e->ExceptionRecord->ExceptionAddress;
    fault.ExceptAddr = fault.FaultAddress;
    fault.Trace = durOvivaVavez::StackTrace(false, false, false, fault.FaultAddress, true, true, ctx.Esp,
                                            StackTopOf(ctx.Esp), nullptr, &fault.ExceptAddr, &fault.DisAsmStart, 0,
                                            ctx.Ebp);
    fault.Thread = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(StackTrace, OwnExceptionShowsTheFaultingChainAndTheRoutineStart) {
    void* handler = AddVectoredExceptionHandler(1, TraceFault);
    struct { const TCase& Case; void* (*Start)(); } cases[] = {{chains[0], FpLevel3Start}, {chains[1], NoFpLevel3Start}};
    for (auto& c : cases) {
        fault = TFaultTrace{};
        TChainThread t(c.Case.Entry, ceFault);
        fault.Thread = GetThreadId(t.Thread);
        SetEvent(t.State.Release);
        WaitForSingleObject(t.Thread, 10000);
        EXPECT_EQ(fault.Thread, 0u) << c.Case.Label << ": the fault was not traced";
        size_t innermost = ExpectChain(fault.Trace, c.Case, t.State);
        EXPECT_EQ(innermost, 0u) << c.Case.Label << ": the fault is the first line\n" << fault.Trace;
        EXPECT_EQ(fault.DisAsmStart, c.Start()) << c.Case.Label;
        EXPECT_EQ(fault.ExceptAddr, fault.FaultAddress) << c.Case.Label << ": an external exception keeps its address";
    }
    RemoveVectoredExceptionHandler(handler);
}

TEST(StackTrace, CreationAddressIsTheLastLine) {
    TChainThread t(FpEntry, ceWait);
    EXPECT_EQ(WaitForSingleObject(t.State.Ready, 10000), WAIT_OBJECT_0);
    // An address inside FpEntry stands for where a thread was created.
    const char* creation = reinterpret_cast<const char*>(&FpEntry) + 8;
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    const uint32_t fp = uint32_t(__builtin_frame_address(0));
    std::string trace = durOvivaVavez::StackTrace(false, false, false, nullptr, false, false, sp, StackTopOf(sp),
                                                  creation, nullptr, nullptr, 0, fp);
    std::vector<std::string> lines = Lines(trace);
    ASSERT_GE(lines.size(), 2u) << trace;
    EXPECT_NE(lines.back().find("FpEntry"), std::string::npos) << trace;
    EXPECT_NE(lines.back().find("fixture_fp.cpp"), std::string::npos) << trace;
    // Above it, this test's callers.
    EXPECT_NE(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

TEST(StackTrace, OptionsHideSystemFramesAndShowOffsets) {
    TChainThread t(FpEntry, ceWait);
    std::string plain = t.TraceSuspended();
    std::string hidden = t.TraceSuspended(true, false, false);
    std::string raw = t.TraceSuspended(false, true, false);
    std::string offsets = t.TraceSuspended(false, false, true);
    // A: the first line (the current address) stays; no other .dll frame does.
    std::vector<std::string> lines = Lines(hidden);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find(".dll"), std::string::npos) << hidden;
    ExpectChain(hidden, chains[0], t.State);
    // B: every confirmed frame and possibly more.
    EXPECT_GE(Lines(raw).size(), Lines(plain).size()) << raw;
    ExpectChain(raw, chains[0], t.State);
    // C: module offsets and stack slots.
    EXPECT_NE(offsets.find("stack_trace.exe+"), std::string::npos) << offsets;
    EXPECT_NE(offsets.find(" @"), std::string::npos) << offsets;
    ExpectChain(offsets, chains[0], t.State);
}

// The vectored handler traces a run-time library raise the way the report
// does: from the exception's own stack and frame pointers (the handler's
// context, inside the system's raise) and the raise address the exception
// carries, the return address of the call to System_Raise.
struct TRaiseTrace {
    DWORD Thread;
    std::string Trace;
    void* RaiseAddress;
    void* ExceptAddr;
    void* DisAsmStart;
} raised;

LONG CALLBACK TraceRaise(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    if (GetCurrentThreadId() != raised.Thread || r.ExceptionCode != SYSTEM_EXCEPTION_CODE || r.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const CONTEXT& ctx = *e->ContextRecord;
    raised.RaiseAddress = reinterpret_cast<void*>(r.ExceptionInformation[0]);
    raised.ExceptAddr = raised.RaiseAddress;
    raised.Trace = durOvivaVavez::StackTrace(false, false, false, raised.RaiseAddress, true, false, ctx.Esp,
                                             StackTopOf(ctx.Esp), nullptr, &raised.ExceptAddr, &raised.DisAsmStart,
                                             0, ctx.Ebp);
    raised.Thread = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(StackTrace, RaiseStartsAtTheRaisingRoutineWithoutTheRaise) {
    void* handler = AddVectoredExceptionHandler(1, TraceRaise);
    struct { const TCase& Case; void* (*Start)(); } cases[] = {{raising[0], RaiseFpLevel3Start},
                                                                {raising[1], RaiseNoFpLevel3Start}};
    for (auto& c : cases) {
        raised = TRaiseTrace{};
        TChainThread t(c.Case.Entry, ceRaise);
        raised.Thread = GetThreadId(t.Thread);
        SetEvent(t.State.Release);
        EXPECT_EQ(WaitForSingleObject(t.Thread, 10000), WAIT_OBJECT_0) << c.Case.Label;
        ASSERT_EQ(raised.Thread, 0u) << c.Case.Label << ": the raise was not traced";
        const std::string& trace = raised.Trace;
        size_t innermost = ExpectChain(trace, c.Case, t.State);
        EXPECT_EQ(innermost, 0u) << c.Case.Label << ": the raising routine is the first line\n" << trace;
        char address[16];
        wsprintfA(address, "%08X ", unsigned(uint32_t(raised.RaiseAddress)));
        EXPECT_EQ(trace.compare(0, 9, address), 0) << c.Case.Label << ": at the raise address\n" << trace;
        EXPECT_EQ(trace.find("System_Raise"), std::string::npos) << c.Case.Label << ": the raise itself\n" << trace;
        EXPECT_EQ(raised.DisAsmStart, c.Start()) << c.Case.Label;
        EXPECT_EQ(raised.ExceptAddr, raised.RaiseAddress) << c.Case.Label << ": raised by our code, not the library's";
    }
    RemoveVectoredExceptionHandler(handler);
}

// A recursion: its own thread traced from the deepest level.
std::string recursionTrace;
__attribute__((noinline)) void TraceHere() {
    // The caller's registers as they are after this call returns.
    uint32_t esp = uint32_t(__builtin_frame_address(0)) + 8, ebp = *static_cast<uint32_t*>(__builtin_frame_address(0));
    recursionTrace = durOvivaVavez::StackTrace(false, false, false, __builtin_return_address(0), false, false, esp,
                                               StackTopOf(esp), nullptr, nullptr, nullptr, 0, ebp);
}
volatile int recursionSink;
__attribute__((noinline)) int Recurse(int depth) {
    if (depth == 0) TraceHere();
    else recursionSink = Recurse(depth - 1) + 1;
    return recursionSink;
}

// Identical frames next to each other show as one line and a note of how
// often it repeats; the frame limit counts the frames, not the lines.
TEST(StackTrace, RecursionKeepsItsDepth) {
    struct { int Depth; bool Whole; } cases[] = {{30, true}, {400, false}};
    for (auto& c : cases) {
        Recurse(c.Depth);
        std::vector<std::string> lines = Lines(recursionTrace);
        int frames = 0, notes = 0, repeats = 0;
        size_t recurse = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            int n = 0;
            char word[8] = {};
            if (sscanf(lines[i].c_str(), "   ... mais %d %7s", &n, word) == 2) {
                ++notes;
                repeats += n;
                EXPECT_STREQ(word, n == 1 ? "vez" : "vezes") << lines[i];
                ASSERT_GT(i, 0u) << recursionTrace;
                EXPECT_NE(lines[i - 1].find("Recurse"), std::string::npos) << recursionTrace;
                recurse = i - 1;
                continue;
            }
            ++frames;
            EXPECT_TRUE(isxdigit((unsigned char)lines[i][0])) << "a frame line starts with its address: " << lines[i];
        }
        ASSERT_EQ(notes, 1) << c.Depth << ":\n" << recursionTrace;
        // The first line is the call into TraceHere, in the deepest level; the
        // recursive calls' return addresses are the line with the note.
        ASSERT_GE(recurse, 1u) << recursionTrace;
        EXPECT_NE(lines[0].find("Recurse"), std::string::npos) << recursionTrace;
        if (c.Whole) {
            EXPECT_EQ(repeats + 1, c.Depth) << recursionTrace;
            EXPECT_NE(recursionTrace.find("RecursionKeepsItsDepth_Test::TestBody"), std::string::npos) << recursionTrace;
        } else {
            EXPECT_EQ(frames + repeats, 256) << recursionTrace;
            EXPECT_EQ(recursionTrace.find("TestBody"), std::string::npos) << "past the limit\n" << recursionTrace;
        }
    }
}

// Stale return addresses between the live frames (left by a recursion that
// returned) are not frames.
TEST(StackTrace, StaleReturnAddressesBetweenFramesAreLeftOut) {
    for (const TCase& c : stale) {
        TChainThread t(c.Entry, ceWait);
        std::string trace = t.TraceSuspended();
        ExpectChain(trace, c, t.State);
        EXPECT_EQ(trace.find("Recurse"), std::string::npos) << c.Label << ":\n" << trace;
        // The fixture does what it should: with unconfirmed values shown, the
        // recursion's return addresses appear between the live frames.
        std::vector<std::string> raw = Lines(t.TraceSuspended(false, true, false));
        size_t level3 = raw.size(), entry = raw.size(), staleBetween = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (level3 == raw.size() && raw[i].find(std::string(c.Prefix) + "Level3") != std::string::npos) level3 = i;
            if (raw[i].find(std::string(c.Prefix) + "Entry") != std::string::npos) entry = i;
            if (level3 < i && entry == raw.size() && raw[i].find("Recurse") != std::string::npos) ++staleBetween;
        }
        EXPECT_GT(staleBetween, 2u) << c.Label << ": no stale return addresses between the frames";
    }
}

}  // namespace
