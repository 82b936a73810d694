// A program with the crash reporter and, when its program lies beside it,
// the guardian: one way of failing per run, for tests/guardian/test_guardian.py.
//
//   guardcase ACTION
//     quick             a normal end at once (the start-up's cost)
//     idle              a normal end 3 s after the guardian watches (its memory)
//     normal            a problem reported the usual way, then a normal end
//     handling-ended    the handling thread terminated, then a problem
//     handling-stuck    the handling thread suspended, then a problem
//     handling-overflow the handling thread overflows its stack on the problem
//     killed            the program ends itself with TerminateProcess (C00000FD)
//     loader-lock-lost  a thread terminated while it held the loader's lock, then a problem
//     heap-lost         the main thread keeps the process heap's lock after a failed making
//                       of an exception object: the last words' case
//     stuck-unreadable  as handling-stuck, the exception object on a page that cannot be read
//     killed-at-once    the program ends itself (C00000FD) as soon as it is installed,
//                       before its guardian could look; prints "watched=0|1" first
//     storm N [each]    N problems in a row, reported the usual way, then a normal end;
//                       "each": every problem its own dump (no bursts)
// Prints "pid=<hex> main=<hex> handling=<hex>" first (stdout, flushed). Every
// problem but the last words' carries an Exception object with the message
// "Falha vista de fora!!" raised at one place (RaiseHere), and comes while a
// worker thread named "trabalhador" (made by the main thread) and a thread
// registered as "-" run; before it, "worker=<hex> hidden=<hex> own=<hex>,..."
// names them and the crash reporter's own threads.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "System.h"
#include "unit/CrashReporterUnit.h"
#include "process/CrashThreads.h"
#include "flow/FlowRoutines.h"
#include "flow/GuardianLink.h"
#include "flow/LastWords.h"
#include "process/ThreadRegistry.h"
#include "Sysutils.h"
#include "flow/HandlingFlow.h"
#include "dadAdoVuz.h"
#include "dozEduva.h"
#include "report/zarOvuvIraDid.h"
#include "durOvivaVavez.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"

TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = On;
    s.autoMail = Off;
    s.reportAllThreads = On;
    s.reportModules = On;
    return s;
}();

namespace {

// Deep enough to pass any stack: each frame keeps a page of its own.
volatile int overflowLimit = 0x7FFFFFFF;  // never reached: the stack ends first
__attribute__((noinline)) int Overflow(int depth) {
    volatile char page[4096];
    page[0] = (char)depth;
    if (depth >= overflowLimit) return page[0];
    return Overflow(depth + 1) + page[0];
}
void OverflowingCompose(bool, System::TObject*, void*, DWORD, DWORD, DWORD, bool, std::string& report) {
    report = std::to_string(Overflow(0));
}

const char FailMessage[] = "Falha vista de fora!!";

// Every problem is raised here: its address (and so the disassembly around
// it) is the same in every run.
__attribute__((noinline)) void RaiseHere(System::TObject* object) {
    DispatchException(false, object, __builtin_return_address(0), true, 0, 0, nullptr);
}

__attribute__((noinline)) void Fail(const char* action, System::TObject* object = nullptr) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    printf("fault=%llu\n", ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime);
    fflush(stdout);
    RaiseHere(object ? object : System::Create<Sysutils::Exception>(FailMessage));
    printf("returned %s\n", action);
    fflush(stdout);
}

DWORD WINAPI Named(void* name) {
    SetThreadName(GetCurrentThreadId(), (const char*)name);
    Sleep(INFINITE);
    return 0;
}

// The worker and the hidden thread, made by the main thread through the
// crash reporter's thread hooks (which record the creator); their names
// given by themselves.
void StartNamedThreads() {
    DWORD worker = 0, hidden = 0;
    CloseHandle(CreateThread(nullptr, 0, Named, (void*)"trabalhador", 0, &worker));
    CloseHandle(CreateThread(nullptr, 0, Named, (void*)"-", 0, &hidden));
    Sleep(300);  // both named
    printf("worker=%lX hidden=%lX own=", worker, hidden);
    bool first = true;
    for (DWORD id : OwnThreadIds)
        if (id) printf(first ? "%lX" : ",%lX", (unsigned long)id), first = false;
    printf("\n");
    fflush(stdout);
}

DWORD WINAPI HoldLoaderLock(void* held) {
    uint32_t peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    EnterCriticalSection(*(RTL_CRITICAL_SECTION* const*)(uintptr_t)(peb + 0xA0));
    SetEvent((HANDLE)held);
    Sleep(INFINITE);
    return 0;
}

__attribute__((noinline)) void SomeCode() { printf("never\n"); }

}  // namespace

// "killed-at-once": the unit right after the crash reporter's, whose
// installation ends with the start of the guardian, ends the program at
// once: its guardian has not run an instruction of its own yet.
static void KillAtOnce_Initialization() {
    const char* line = GetCommandLineA();
    const size_t n = strlen(line), k = strlen(" killed-at-once");
    if (n < k || strcmp(line + n - k, " killed-at-once") != 0) return;
    printf("watched=%d\n", GuardianWatching(0) ? 1 : 0);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 0xC00000FD);
}

static const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    {dadAdoVuz_Initialization, dadAdoVuz_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {CrashReporter_Initialization, CrashReporter_Finalization},
    {KillAtOnce_Initialization, nullptr},
    {zarOvuvIraDid_Initialization, nullptr},  // the report's disassembler
};
static const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

int main(int argc, char** argv) {
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    const std::string action = argc > 1 ? argv[1] : "";
    printf("pid=%lX main=%lX handling=%lX\n", GetCurrentProcessId(), GetCurrentThreadId(),
           (unsigned long)HandlingThreadId);
    fflush(stdout);
    HANDLE handling = OpenThread(THREAD_ALL_ACCESS, FALSE, HandlingThreadId);
    if (action != "quick" && action != "idle" && action != "killed" && action != "storm") StartNamedThreads();
    if (action == "quick") {
    } else if (action == "idle") {
        if (!GuardianWatching(30000)) return 91;
        Sleep(3000);
    } else if (action == "normal") {
        Fail("normal");
    } else if (action == "handling-ended") {
        TerminateThread(handling, 5);
        WaitForSingleObject(handling, 5000);
        Fail("handling-ended");
    } else if (action == "handling-stuck") {
        SuspendThread(handling);
        Fail("handling-stuck");
    } else if (action == "stuck-unreadable") {
        // An object whose page is gone by the time of its report.
        char* page = (char*)VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(page, 0x1000, PAGE_NOACCESS, &old);
        SuspendThread(handling);
        Fail("stuck-unreadable", (System::TObject*)(page + 16));
    } else if (action == "storm") {
        const int count = argc > 2 ? atoi(argv[2]) : 8;
        if (argc > 3 && std::string(argv[3]) == "each") GuardianDumpBurstMs = 0;
        if (GuardianRunning() && !GuardianWatching(30000)) return 91;
        for (int i = 0; i < count; ++i) Fail("storm");
    } else if (action == "handling-overflow") {
        FlowRoutines.Compose = OverflowingCompose;
        Fail("handling-overflow");
    } else if (action == "loader-lock-lost") {
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE holder = CreateThread(nullptr, 0, HoldLoaderLock, held, 0, nullptr);
        if (WaitForSingleObject(held, 10000) != WAIT_OBJECT_0) return 92;
        TerminateThread(holder, 7);
        WaitForSingleObject(holder, 5000);
        Fail("loader-lock-lost");
        // The loader's lock is gone for good: the end of the process would wait for it.
        TerminateProcess(GetCurrentProcess(), 0);
    } else if (action == "heap-lost") {
        if (!GuardianWatching(30000)) return 91;
        // A record whose parameters lie on a page that cannot be read: its
        // object's making faults inside, as one in a broken heap does.
        char* pages = (char*)VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old);
        auto* torn = (EXCEPTION_RECORD*)(pages + 0x1000 - offsetof(EXCEPTION_RECORD, ExceptionInformation));
        torn->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
        torn->ExceptionAddress = (void*)&SomeCode;
        HeapLock(GetProcessHeap());
        Sysutils_GetExceptionObject(torn);
        if (!HeapLostUnderThisThread()) return 93;
        WriteLastWordsAndEnd(torn, Sysutils_ExceptionObjectFault());
    } else if (action == "killed") {
        // Killed once the guardian watches: an end before it is not its to tell.
        if (!GuardianWatching(30000)) return 91;
        TerminateProcess(GetCurrentProcess(), 0xC00000FD);
    } else {
        return 90;
    }
    CloseHandle(handling);
    System_Halt0(0);
}
