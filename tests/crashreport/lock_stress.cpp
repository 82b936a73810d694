// The lock stress cycles (lock_stress.h): the workers, one cycle of the
// crash path, and the watchdog that turns a hang into a failure with a
// description of where it hung.
#include "lock_stress.h"
#include "test_threads.h"

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box/ExceptionBox.h"
#include "process/CrashHelpers.h"
#include "process/ProcessLocks.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "durOvivaVavez.h"
#include "report/BugReport.h"
#include "report/zarOvuvIraDid.h"
#include "report_fixture.h"

namespace lockstress {
namespace {

using reporttest::Hex;

// ---- Output that needs no heap and no lock ------------------------------------
// The watchdog writes while other threads are frozen or stuck: wsprintfA
// formats on the stack, WriteFile goes straight to the handle.

void Say(const char* format, ...) {
    char text[1025];  // wvsprintfA writes at most 1,024 characters and the terminator
    va_list args;
    va_start(args, format);
    int n = wvsprintfA(text, format, args);
    va_end(args);
    DWORD written;
    if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)n, &written, nullptr);
}

// ---- State the watchdog reads --------------------------------------------------

enum TPhase : LONG { phIdle, phFreeze, phCount, phCompose, phCheck, phBoxOpen, phBoxPaint, phBoxContinue, phThaw };
const char* const PhaseNames[] = {"idle",      "freeze",          "counting threads", "compose", "checking the report",
                                  "box: Open", "box: first paint", "box: continue",    "thaw"};

// The thread running the cycles writes these and the watchdog reads them without a lock, which
// could itself be what hangs. Hence plain volatile values, each written whole.
volatile LONG CurrentPhase = phIdle;
volatile LONG CurrentCycle = 0;
volatile DWORD CycleStart = 0, PhaseStart = 0;
const char* volatile CurrentMix = "";
DWORD CycleLimitMs = 20000;
DWORD MainThreadId;
HANDLE MainThread;          // THREAD_ALL_ACCESS, for the stuck-cycle dump
HANDLE DumpRequest, DumpDone;
DWORD WatchdogId, DumperId;

void EnterPhase(TPhase p) {
    // The time goes first, so a watchdog that sees the new phase also sees its start and not that
    // of the phase before.
    PhaseStart = GetTickCount();
    CurrentPhase = p;
}

// Modules whose code a stuck thread is likely to be in, with their bases
// (taken before any worker runs).
struct TKnownModule { const char* Name; uintptr_t Base, End; };
TKnownModule Known[] = {{"ntdll.dll", 0, 0},  {"kernelbase.dll", 0, 0}, {"kernel32.dll", 0, 0},
                        {"win32u.dll", 0, 0}, {"user32.dll", 0, 0},     {"gdi32.dll", 0, 0},
                        {"winex11.drv", 0, 0}, {"_brx.bpl", 0, 0},      {"_rtl.bpl", 0, 0},
                        {"msvcrt.dll", 0, 0},
                        {nullptr, 0, 0}};  // the test program itself, filled in at start

// Notes each module's address range from its image header while asking the loader is still
// harmless. A module that is not loaded keeps a Base and End of 0, and an empty range never
// matches in ModuleOf.
void NoteKnownModules() {
    for (TKnownModule& m : Known) {
        HMODULE h = m.Name ? GetModuleHandleA(m.Name) : GetModuleHandleA(nullptr);
        if (!h) continue;
        m.Base = (uintptr_t)h;
        const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)h;
        const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)h + dos->e_lfanew);
        m.End = m.Base + nt->OptionalHeader.SizeOfImage;
        // Set after the lookup, because the null name is what makes GetModuleHandleA return the
        // program itself.
        if (!m.Name) m.Name = "test program";
    }
}

// Looks in the noted ranges first, which needs no lock, and asks the loader only for an address
// outside them. In that case the result points into a static buffer that the next such call
// overwrites, so use it at once.
const char* ModuleOf(uintptr_t address) {
    for (const TKnownModule& m : Known)
        if (m.Name && address >= m.Base && address < m.End) return m.Name;
    // Only once a cycle is stuck: the loader's lock is shown free before this.
    static char path[MAX_PATH];
    HMODULE h = nullptr;
    // The flag for an unchanged count means the module found here needs no FreeLibrary.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (const char*)address, &h) &&
        GetModuleFileNameA(h, path, sizeof path)) {
        const char* slash = strrchr(path, '\\');
        return slash ? slash + 1 : path;
    }
    return "?";
}

// Asks about the memory without touching it. The whole range must lie in one region: with a region
// from 0x10000 to 0x11000, 8 bytes at 0x10FF8 are accepted and 8 bytes at 0x10FFC are refused.
bool Readable(uintptr_t address, size_t size) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery((const void*)address, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) return false;
    if (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
    return address + size <= (uintptr_t)mbi.BaseAddress + mbi.RegionSize;
}

// A thread's frames by its frame pointers. GetThreadContext of a thread that
// waits for a lock can itself wait under Wine: this runs in the dumper, which
// the watchdog waits for a few seconds only.
void SayFrames(const char* who, DWORD id, HANDLE thread) {
    // The result is the suspend count before this call: 0 for a running thread, 1 or more for one
    // already frozen. The ResumeThread at the end is reached on both paths and restores that
    // count, so a kept thread stays frozen.
    DWORD before = SuspendThread(thread);
    CONTEXT ctx;
    ctx.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, &ctx)) {
        Say("  %s %lx: no registers\n", who, (unsigned long)id);
    } else {
        Say("  %s %lx (suspended %ld times before):\n", who, (unsigned long)id, (long)before);
        uintptr_t frame = ctx.Ebp, at = ctx.Eip;
        for (int i = 0; i < 24 && at; ++i) {
            MEMORY_BASIC_INFORMATION mbi;
            VirtualQuery((const void*)at, &mbi, sizeof mbi);
            // For code in a module the allocation base is the module's load address, so the offset
            // printed can be looked up in its map file.
            uintptr_t base = (uintptr_t)mbi.AllocationBase;
            Say("    %08lx %s+%lx\n", (unsigned long)at, ModuleOf(at), (unsigned long)(at - base));
            if (!frame || !Readable(frame, 8)) break;
            // On x86 the return address lies 4 bytes above the saved frame pointer. It must be
            // read first, because the next line replaces frame. The walk ends at a zero or
            // unreadable frame, or after 24 entries.
            at = ((uintptr_t*)frame)[1];
            frame = ((uintptr_t*)frame)[0];
        }
    }
    ResumeThread(thread);
}

// Waits for a request, prints the handling thread, the kept threads and the owners of the two
// locks, then signals DumpDone. The most useful frames come first, in case a later thread blocks
// the dump.
DWORD WINAPI Dumper(void*) {
    for (;;) {
        WaitForSingleObject(DumpRequest, INFINITE);
        SayFrames("the handling thread", MainThreadId, MainThread);
        for (DWORD id : FrozenThreadIds) {
            TFrozenThread st;
            if (!FindFrozenThread(id, st)) continue;
            HANDLE t = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
            if (!t) continue;
            SayFrames("a kept thread", id, t);
            CloseHandle(t);
        }
        for (const RTL_CRITICAL_SECTION* cs : {LoaderLockSection(), FastPebLockSection()}) {
            // OwningThread holds a thread id in spite of its handle type, and 0 means the lock is
            // free. The handling thread is left out because its frames have been printed already.
            DWORD owner = cs ? (DWORD)(uintptr_t)cs->OwningThread : 0;
            if (!owner || owner == MainThreadId) continue;
            HANDLE t = OpenThread(THREAD_ALL_ACCESS, FALSE, owner);
            if (!t) continue;
            SayFrames(cs == LoaderLockSection() ? "the loader lock's owner" : "the process block lock's owner", owner, t);
            CloseHandle(t);
        }
        SetEvent(DumpDone);
    }
}

// The box's latest messages, shown when a cycle is stuck.
struct TBoxMessage {
    UINT Message;
    WPARAM WParam;
    DWORD Tick;
};
// A ring: message n goes to slot n % 32, and BoxMessageCount keeps growing as the total.
TBoxMessage BoxMessages[32];
volatile LONG BoxMessageCount;

// Where the stuck cycle is: the phase, the locks' owners and whether the
// freeze keeps them, the frames of the handling thread and of the owners.
void SayStuck(DWORD elapsed) {
    // Read once, so that the range check and the index into PhaseNames use the same value even if
    // the phase changes meanwhile.
    LONG phase = CurrentPhase;
    Say("\nFAILED: mix %s, cycle %ld stuck for %lu ms (limit %lu), in phase %s (for %lu ms)\n", CurrentMix,
        (long)CurrentCycle + 1, (unsigned long)elapsed, (unsigned long)CycleLimitMs,
        phase >= 0 && phase <= phThaw ? PhaseNames[phase] : "?", (unsigned long)(GetTickCount() - PhaseStart));
    const RTL_CRITICAL_SECTION* locks[2] = {LoaderLockSection(), FastPebLockSection()};
    const char* lockNames[2] = {"loader lock", "process block lock"};
    for (int i = 0; i < 2; ++i) {
        const RTL_CRITICAL_SECTION* cs = locks[i];
        if (!cs) continue;
        DWORD owner = (DWORD)(uintptr_t)cs->OwningThread;
        TFrozenThread st;
        // An owner that is kept frozen cannot release its lock before the thaw, so a handling
        // thread waiting for that lock would wait for ever.
        bool kept = owner && FindFrozenThread(owner, st);
        Say("%s: owner %lx recursion %ld waiters %ld%s\n", lockNames[i], (unsigned long)owner, (long)cs->RecursionCount,
            (long)cs->LockCount, kept ? " (kept frozen by the freeze)" : "");
    }
    int keptCount = 0;
    for (DWORD id : FrozenThreadIds) {
        TFrozenThread st;
        if (!FindFrozenThread(id, st)) continue;
        ++keptCount;
        Say("kept frozen: %lx at %08lx %s\n", (unsigned long)id, (unsigned long)st.InstructionPointer,
            ModuleOf(st.InstructionPointer));
    }
    Say("%d threads kept frozen\n", keptCount);
    LONG total = BoxMessageCount;
    Say("the box's last messages of %ld (message wParam tick):", (long)total);
    // Starts at the oldest message still in the ring. A total of 40 gives 8 to 39, which are the
    // slots 8 to 31 and then 0 to 7.
    for (LONG i = total > 32 ? total - 32 : 0; i < total; ++i)
        Say(" %x/%lx/%lu", BoxMessages[i % 32].Message, (unsigned long)BoxMessages[i % 32].WParam,
            (unsigned long)BoxMessages[i % 32].Tick);
    Say("\n");
    // DumpDone is reset by hand, so an old signal must be cleared before the request, or the wait
    // below would end at once.
    ResetEvent(DumpDone);
    SetEvent(DumpRequest);
    if (WaitForSingleObject(DumpDone, 5000) != WAIT_OBJECT_0) Say("(the frames could not be read within 5 s)\n");
}

DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(200);
        if (CurrentPhase == phIdle) continue;
        // Measured from the start of the cycle, not of the phase. The unsigned difference stays
        // right when the tick count wraps: from 0xFFFFFF00 to 0x100 it is 0x200, or 512 ms.
        DWORD elapsed = GetTickCount() - CycleStart;
        if (elapsed <= CycleLimitMs) continue;
        SayStuck(elapsed);
        // The frozen and stuck threads would keep the process for ever.
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

// ---- Counting the threads of the process without the loader -------------------
// NtQuerySystemInformation into a buffer reserved at start: no heap, no
// loader lock, whatever the other threads hold.

typedef LONG(WINAPI* TNtQuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
TNtQuerySystemInformation NtQuerySystemInformationProc;
char* ListBuffer;
const ULONG kListBufferSize = 8 << 20;

// Thread ids of this process into ids (at most max); -1 when unreadable.
int ListThreads(DWORD* ids, int max) {
    ULONG got = 0;
    if (!NtQuerySystemInformationProc || NtQuerySystemInformationProc(5, ListBuffer, kListBufferSize, &got) != 0)
        return -1;
    const DWORD pid = GetCurrentProcessId();
    // Walks the process entries. The code reads the distance to the next entry at offset 0, the
    // thread count at 4 and the process id at 0x44. Thread records of 64 bytes follow at 0xB8 with
    // the id at 0x24, so the second thread's id lies at 0xB8 + 0x40 + 0x24 = 0x11C.
    for (ULONG at = 0; at + 0xB8 <= got && at + 0xB8 <= kListBufferSize;) {
        ULONG next, threads, processId;
        memcpy(&next, ListBuffer + at, 4);
        memcpy(&threads, ListBuffer + at + 4, 4);
        memcpy(&processId, ListBuffer + at + 0x44, 4);
        if (processId == pid) {
            int n = 0;
            // Stops at the thread count, at the room in ids or at the end of the buffer, whichever
            // comes first.
            for (ULONG i = 0; i < threads && n < max && at + 0xB8 + (i + 1) * 64 <= kListBufferSize; ++i)
                memcpy(&ids[n++], ListBuffer + at + 0xB8 + i * 64 + 0x24, 4);
            return n;
        }
        // A distance of 0 marks the last entry; this process was not among them.
        if (!next) return -1;
        at += next;
    }
    return -1;
}

// ---- Workers ------------------------------------------------------------------

volatile LONG StopWorkers;
HANDLE PrivateHeap;
const char PaintClass[] = "OrqLockStressPaint";

// Loads and frees modules without a pause, which keeps taking the loader lock. The offset makes
// the two loaders begin with different names: 0 starts at msimg32.dll, 1 at mpr.dll.
DWORD WINAPI Loader(void* offset) {
    static const char* const names[] = {"msimg32.dll", "mpr.dll", "msacm32.dll"};
    for (unsigned i = (unsigned)(uintptr_t)offset; !StopWorkers; ++i) {
        HMODULE m = LoadLibraryA(names[i % 3]);
        if (m) FreeLibrary(m);
    }
    return 0;
}

// BeginPaint and EndPaint are called even if nothing is drawn, because they mark the window as
// painted. Without them WM_PAINT would keep coming and Pump would not run dry.
LRESULT CALLBACK PaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        if (dc) {
            Rectangle(dc, 2, 2, 60, 30);
            TextOutA(dc, 4, 4, "pintura", 7);
        }
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Handles what is waiting for the calling thread and returns once its queue is empty. A thread
// gets messages only for its own windows, so each worker must call this itself.
void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Windows that never take the activation: the box's activation then sends
// nothing to a frozen painter's window.
HWND StressWindow(int slot) {
    // Slots form rows of eight. Slot 9 lies at x = 10 + 90 = 100 and y = 10 + 50 = 60. Painters
    // use slots 1 to 4 and the churners 8 and 9, so their windows do not overlap.
    return CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, PaintClass, "pintura", WS_POPUP | WS_VISIBLE,
                           10 + 90 * (slot % 8), 10 + 50 * (slot / 8), 80, 40, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Draws in two ways: seven passes out of eight directly through GetDC, and the eighth through
// WM_PAINT, which UpdateWindow sends at once. The window is made, served and destroyed in this
// thread, as Windows requires.
DWORD WINAPI Painter(void* slot) {
    HWND window = StressWindow((int)(uintptr_t)slot);
    if (!window) return 1;
    for (unsigned i = 0; !StopWorkers; ++i) {
        Pump();
        if (i % 8 == 7) {
            InvalidateRect(window, nullptr, TRUE);
            UpdateWindow(window);
            continue;
        }
        HDC dc = GetDC(window);
        if (!dc) continue;
        Rectangle(dc, (int)(i % 20), 0, 70, 35);
        TextOutA(dc, 3, 10, "Orquelia", 8);
        ReleaseDC(window, dc);
    }
    DestroyWindow(window);
    Pump();
    return 0;
}

// Makes and destroys a window in each pass, so a freeze can fall in the middle of either. The
// messages are handled after both steps.
DWORD WINAPI WindowChurner(void* slot) {
    while (!StopWorkers) {
        HWND window = StressWindow((int)(uintptr_t)slot);
        Pump();
        if (window) DestroyWindow(window);
        Pump();
    }
    return 0;
}

DWORD WINAPI ReturnAtOnce(void*) { return 0; }

// A thread that only waits: the freeze should keep it in every mix.
DWORD WINAPI Parked(void*) {
    while (!StopWorkers) Sleep(50);
    return 0;
}

DWORD WINAPI ThreadStarter(void*) {
    while (!StopWorkers) {
        HANDLE t = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
        // Creation can fail when resources run short; the short sleep keeps the retry from
        // spinning.
        if (!t) { Sleep(1); continue; }
        // One at a time: thousands alive at once would use up the address space.
        WaitForSingleObject(t, 5000);
        CloseHandle(t);
    }
    return 0;
}

// The four allocators get the seeds 1 to 4, so they do not all begin from the same value.
DWORD WINAPI Allocator(void* seed) {
    unsigned r = (unsigned)(uintptr_t)seed;
    while (!StopWorkers) {
        testthreads::AllocateOnce(r);
    }
    return 0;
}

// Reads and changes the environment and reads the current directory. These belong to the process
// block, whose lock the stuck-cycle report also looks at.
DWORD WINAPI EnvironmentReader(void*) {
    char buf[MAX_PATH];
    for (unsigned i = 0; !StopWorkers; ++i) {
        GetEnvironmentVariableA("PATH", buf, sizeof buf);
        GetCurrentDirectoryA(sizeof buf, buf);
        SetEnvironmentVariableA("ORQ_LOCK_STRESS", (i & 1) ? "1" : "2");
    }
    return 0;
}

DWORD WINAPI HeapHolder(void*) {
    while (!StopWorkers) {
        // Held for 300 ms and free for 5, so nearly every freeze finds this heap locked by a
        // thread that is asleep.
        HeapLock(PrivateHeap);
        Sleep(300);
        HeapUnlock(PrivateHeap);
        Sleep(5);
    }
    return 0;
}

// Traces its own stack, from the current frame up to the stack's base, then looks up its own
// address. Both results are dropped; the point is to have a freeze interrupt this work. It must
// not be inlined, since its frame and address are what is traced.
__attribute__((noinline)) void TraceSelf() {
    uint32_t stackBase;
    __asm__ volatile("movl %%fs:4, %0" : "=r"(stackBase));  // NT_TIB.StackBase
    uint32_t esp = (uint32_t)(uintptr_t)__builtin_frame_address(0);
    std::string text = durOvivaVavez::StackTrace(false, false, false, (const void*)&TraceSelf, false, false, esp,
                                                 stackBase, nullptr, nullptr, nullptr, 0, esp);
    durOvivaVavez::TCodeLocation where;
    durOvivaVavez::LookupCode((const void*)&TraceSelf, where);
}
DWORD WINAPI Tracer(void*) {
    while (!StopWorkers) TraceSelf();
    return 0;
}

// ---- The box ------------------------------------------------------------------
// Its window procedure is wrapped to count its paints; "Continuar aplicação"
// is pressed with a click posted to the button once it has painted.

HWND BoxWindow;
// The box's own procedure, to which CountingBoxProc passes every message on.
WNDPROC BoxProc;
volatile LONG BoxPaints;
bool ContinueTimedOut;

LRESULT CALLBACK CountingBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT && window == BoxWindow) InterlockedIncrement(&BoxPaints);
    // The increment returns the new total, so one less is this message's own number. The message
    // is noted before it is handled, so one that hangs still shows in the dump.
    LONG n = InterlockedIncrement(&BoxMessageCount) - 1;
    BoxMessages[n % 32] = {message, wParam, GetTickCount()};
    return CallWindowProcA(BoxProc, window, message, wParam, lParam);
}

// The click did not close the box within its time: the box goes, the cycle
// counts it as not closed.
void CALLBACK ContinueTimeout(HWND, UINT, UINT_PTR, DWORD) {
    // Destroying the window makes IsWindow false, just as a working click would. This flag is what
    // lets Cycle tell the two apart.
    ContinueTimedOut = true;
    if (IsWindow(BoxWindow)) DestroyWindow(BoxWindow);
}

// ---- One cycle ----------------------------------------------------------------

bool HasSection(const std::string& report, DWORD id) {
    // The first heading is for a thread without a name, the second for one whose name precedes the
    // id in brackets. The line breaks and the colon keep an id mentioned elsewhere in the report
    // from counting as a section.
    for (const std::string& heading : {"\r\n\r\nthread " + Hex(id) + ":\r\n", " (" + Hex(id) + "):\r\n"})
        if (report.find(heading) != std::string::npos) return true;
    return false;
}

// Keeps the first problem only; later ones show in the counters. Cycles are numbered from 1 here,
// as in the watchdog's message.
void NoteProblem(TMixFigures& f, const std::string& what) {
    if (f.FirstProblem.empty()) f.FirstProblem = "cycle " + std::to_string(CurrentCycle + 1) + ": " + what;
}

struct TTimes { std::vector<DWORD> Freeze, Compose, Box, Thaw; };

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values:
// 10, 20, 30, 40 give 30. An empty list gives 0.
DWORD Median(std::vector<DWORD> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Goes from freeze to thaw on the thread that handles the crash. A failed step is counted and the
// cycle goes on, with no early return, so that ThawThreads is reached and the workers run again.
void Cycle(TMixFigures& f, TTimes& times) {
    std::string report;
    static DWORD ids[4096];

    // Must precede the first EnterPhase. Once the phase is no longer idle the watchdog measures
    // from CycleStart, and an old value would look like a hang.
    CycleStart = GetTickCount();
    EnterPhase(phFreeze);
    PurgeExemptThreads();
    DWORD t0 = GetTickCount();
    FreezeThreads();
    DWORD t1 = GetTickCount();

    // The threads still running when the freeze is over: neither kept nor
    // this thread, the freeze's helpers or the watchdog's two.
    EnterPhase(phCount);
    // If the list cannot be read, listed is -1, the loop does not run and both counts stay 0. That
    // is noted as a problem at the end of the cycle.
    int listed = ListThreads(ids, 4096), running = 0, kept = 0;
    for (int i = 0; i < listed; ++i) {
        DWORD id = ids[i];
        TFrozenThread st;
        if (FindFrozenThread(id, st)) ++kept;
        else if (id != MainThreadId && id != WatchdogId && id != DumperId && !IsFreezeHelperThread(id)) ++running;
    }

    EnterPhase(phCompose);
    DWORD t2 = GetTickCount();
    ComposeBugReport(false, nullptr, nullptr, MainThreadId, 0, 0, false, report);
    DWORD t3 = GetTickCount();

    EnterPhase(phCheck);
    // Has to run before the thaw, while FindFrozenThread still knows the kept threads.
    for (DWORD id : FrozenThreadIds) {
        TFrozenThread st;
        if (FindFrozenThread(id, st) && !HasSection(report, id)) {
            ++f.MissingSections;
            NoteProblem(f, "kept thread " + Hex(id) + " has no section; report begins:\n" + report.substr(0, 2000));
        }
    }
    if (report.find(ComposeErrorText) != std::string::npos) {
        ++f.ReportsWithComposeError;
        NoteProblem(f, "the report ends in the composition's error line");
    }

    EnterPhase(phBoxOpen);
    DWORD t4 = GetTickCount();
    TExceptionBox* box = new TExceptionBox(false, nullptr, nullptr, report, "", true);
    if (!box->Open()) {
        ++f.BoxesNotOpened;
        NoteProblem(f, "the box's window could not be made");
    } else {
        EnterPhase(phBoxPaint);
        // Both are set before the procedure is replaced, because CountingBoxProc compares with
        // BoxWindow and adds to BoxPaints from its first message.
        BoxWindow = box->Window;
        BoxPaints = 0;
        BoxProc = (WNDPROC)(LONG_PTR)SetWindowLongA(BoxWindow, GWL_WNDPROC, (LONG)(LONG_PTR)&CountingBoxProc);
        // RDW_UPDATENOW has the painting done before the call returns, so BoxPaints can be checked
        // without running a message loop.
        RedrawWindow(BoxWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        if (!IsWindowVisible(BoxWindow) || BoxPaints == 0) {
            ++f.BoxesNotPainted;
            NoteProblem(f, "the box was not shown or not painted");
        }
        EnterPhase(phBoxContinue);
        ContinueTimedOut = false;
        // The timer has no window, so the box's message loop calls ContinueTimeout directly. Its
        // 10 s lie below the default cycle limit of 20 s, so a click without effect is counted
        // here before the watchdog ends the process.
        UINT_PTR timer = SetTimer(nullptr, 0, 10000, ContinueTimeout);
        // Posted and not sent: the click waits in the queue until RunMessageLoop takes it, as a
        // user's click would.
        if (box->ContinueButton) PostMessageA(box->ContinueButton, BM_CLICK, 0, 0);
        box->RunMessageLoop();
        KillTimer(nullptr, timer);
        if (!box->ContinueButton || ContinueTimedOut || IsWindow(BoxWindow)) {
            ++f.BoxesNotClosed;
            NoteProblem(f, box->ContinueButton ? "\"Continuar aplica\xe7\xe3o\" did not close the box within 10 s"
                                               : "the box has no \"Continuar aplica\xe7\xe3o\" button");
            if (IsWindow(BoxWindow)) DestroyWindow(BoxWindow);
        }
        BoxWindow = nullptr;
    }
    delete box;
    DWORD t5 = GetTickCount();

    EnterPhase(phThaw);
    ThawThreads();
    DWORD t6 = GetTickCount();
    // Set only after the thaw, so that a hang in the thaw is caught as well.
    CurrentPhase = phIdle;

    times.Freeze.push_back(t1 - t0);
    times.Compose.push_back(t3 - t2);
    times.Box.push_back(t5 - t4);
    times.Thaw.push_back(t6 - t5);
    f.LongestFreeze = std::max(f.LongestFreeze, t1 - t0);
    f.LongestCompose = std::max(f.LongestCompose, t3 - t2);
    f.LongestBox = std::max(f.LongestBox, t5 - t4);
    f.LongestThaw = std::max(f.LongestThaw, t6 - t5);
    f.MostLeftRunning = std::max(f.MostLeftRunning, running);
    f.LeftRunningTotal += running;
    f.KeptTotal += kept;
    if (listed < 0) NoteProblem(f, "the thread list could not be read");
    ++f.Cycles;
}

// ---- Once per process ---------------------------------------------------------

void StartOnce() {
    // RunMix must always be called from the same thread. The first call stores it as the handling
    // thread, and Cycle, the dump and the report go by that id.
    static bool started = false;
    if (started) return;
    started = true;
    if (const char* limit = getenv("ORQ_STRESS_CYCLE_LIMIT_MS")) CycleLimitMs = (DWORD)atol(limit);
    GetSystemTime(&InstallTime);
    AttachThreadRegistry();
    zarOvuvIraDid_Initialization();
    // Flags of 0 keep the heap's own lock, which HeapHolder needs; a heap without serialization
    // has none to hold.
    PrivateHeap = HeapCreate(0, 0, 0);
    // Committed now, because during a freeze a kept thread may hold the heap's lock and nothing
    // could be allocated for the list.
    ListBuffer = (char*)VirtualAlloc(nullptr, kListBufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    NtQuerySystemInformationProc =
        (TNtQuerySystemInformation)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");

    WNDCLASSA wc = {};
    wc.lpfnWndProc = PaintProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = PaintClass;
    RegisterClassA(&wc);
    // A first window loads the display driver, whose base the dump then knows.
    HWND first = StressWindow(0);
    if (first) DestroyWindow(first);
    Pump();
    NoteKnownModules();

    MainThreadId = GetCurrentThreadId();
    // A real handle is needed: the value of GetCurrentThread would mean the dumper itself when
    // used there.
    MainThread = OpenThread(THREAD_ALL_ACCESS, FALSE, MainThreadId);
    // This event resets itself, so one request gives one dump. DumpDone is reset by hand in
    // SayStuck.
    DumpRequest = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DumpDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, Dumper, nullptr, 0, &DumperId));
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, &WatchdogId));
    // Neither may ever be frozen: they are what tells a hang.
    AddExemptThread(DumperId);
    AddExemptThread(WatchdogId);
}

}  // namespace

// A missing, zero, negative or unreadable value gives the fallback: "25" gives 25, and "abc" is
// read as 0 and so gives the fallback.
int CyclesFromEnvironment(int fallback) {
    const char* text = getenv("ORQ_STRESS_CYCLES");
    int n = text ? atoi(text) : 0;
    return n > 0 ? n : fallback;
}

TMixFigures RunMix(const char* name, unsigned workers, int cycles) {
    StartOnce();
    CurrentMix = name;
    // The mix before left this at 1, and workers started with it set would end at once.
    StopWorkers = 0;
    std::vector<HANDLE> threads;
    auto start = [&](LPTHREAD_START_ROUTINE body, uintptr_t arg) {
        HANDLE h = CreateThread(nullptr, 0, body, (void*)arg, 0, nullptr);
        if (h) threads.push_back(h);
    };
    // Each bit in workers adds its group to this one thread: loaders and painters together make 1
    // + 2 + 4 = 7.
    start(Parked, 0);
    if (workers & kLoaders)
        for (int i = 0; i < 2; ++i) start(Loader, i);
    if (workers & kPainters)
        for (int i = 0; i < 4; ++i) start(Painter, 1 + i);
    if (workers & kWindows)
        for (int i = 0; i < 2; ++i) start(WindowChurner, 8 + i);
    if (workers & kShortThreads)
        for (int i = 0; i < 2; ++i) start(ThreadStarter, 0);
    if (workers & kChurn) {
        for (int i = 0; i < 4; ++i) start(Allocator, 1 + i);
        start(EnvironmentReader, 0);
        start(HeapHolder, 0);
        start(Tracer, 0);
    }
    Sleep(200);  // the workers at full speed before the first freeze

    TMixFigures f;
    TTimes times;
    for (int i = 0; i < cycles; ++i) {
        CurrentCycle = i;
        Cycle(f, times);
    }
    f.MedianFreeze = Median(times.Freeze);
    f.MedianCompose = Median(times.Compose);
    f.MedianBox = Median(times.Box);
    f.MedianThaw = Median(times.Thaw);

    // Set after the last thaw, since a frozen worker could not see it.
    StopWorkers = 1;
    // One wait takes at most MAXIMUM_WAIT_OBJECTS handles, which is 64, so 70 threads would be
    // waited for as 64 and then 6. Each group has its own 20 s.
    for (size_t at = 0; at < threads.size(); at += MAXIMUM_WAIT_OBJECTS) {
        DWORD n = (DWORD)std::min<size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - at);
        if (WaitForMultipleObjects(n, threads.data() + at, TRUE, 20000) != WAIT_OBJECT_0)
            NoteProblem(f, "the workers did not end within 20 s after the cycles");
    }
    for (HANDLE h : threads) CloseHandle(h);
    return f;
}

// Gives the longest time first and the median in brackets. With no cycles the averages print as
// 0.0 instead of dividing by zero.
void PrintFigures(const char* name, const TMixFigures& f) {
    printf("%-12s %3d cycles; longest (median): freeze %lu (%lu) ms, composition %lu (%lu) ms, box %lu (%lu) ms, "
           "thaw %lu (%lu) ms; threads left running at the freeze's end: at most %d, %.1f a cycle "
           "(kept frozen %.1f a cycle)\n",
           name, f.Cycles, (unsigned long)f.LongestFreeze, (unsigned long)f.MedianFreeze,
           (unsigned long)f.LongestCompose, (unsigned long)f.MedianCompose, (unsigned long)f.LongestBox,
           (unsigned long)f.MedianBox, (unsigned long)f.LongestThaw, (unsigned long)f.MedianThaw, f.MostLeftRunning,
           f.Cycles ? (double)f.LeftRunningTotal / f.Cycles : 0.0, f.Cycles ? (double)f.KeptTotal / f.Cycles : 0.0);
    // Written out now, because a later mix that hangs ends in TerminateProcess, which drops what
    // stdout still holds.
    fflush(stdout);
}

}  // namespace lockstress
