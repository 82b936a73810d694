// A program with a unit table like Orq.exe's and the whole crash path as
// shipped (the real freeze, report, save and box), put through the failures
// a crash reporter exists for. Only the save is wrapped: it notes, per
// problem, whether the report was saved and how long after the fault.
//
//   reliability_case LOG REPORTFILE CASE [SETTINGS]
//     SETTINGS  comma-separated: showBox=0|1 autoSave=0|1 freeze=0|1
//               maxSize=N screenshot=1 badVersion=1 arg=N
// Every line goes to LOG (appended). A problem's message carries its tag
// "<<N>>"; the save notes "saved N ok=0|1 ms=T thread=main|fault|other".
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "process/CrashHelpers.h"
#include "unit/CrashReporterUnit.h"
#include "flow/FlowRoutines.h"
#include "flow/HandlingFlow.h"
#include "dozEduva.h"
#include "durOvivaVavez.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "zivOzedo.h"

TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = On;
    s.consoleOutput = Off;
    s.disassemblyOption = Off;
    return s;
}();
static const char* VersionText = "7.1.3";
ORQ_SETTINGS_ADDRESS(versionVariable, VersionText)

namespace {

std::string LogPath, ReportPath, Case;
int Arg;
const int MaxTags = 4096;
LARGE_INTEGER FaultTime[MaxTags];
DWORD FaultThread[MaxTags];
LARGE_INTEGER Frequency;

void Log(const std::string& line) {
    HANDLE f = CreateFileA(LogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\r\n";
    DWORD n;
    WriteFile(f, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(f);
}

volatile int LastTag = -1;

void MarkFault(int tag) {
    LastTag = tag;
    if (tag < 0 || tag >= MaxTags) return;
    FaultThread[tag] = GetCurrentThreadId();
    QueryPerformanceCounter(&FaultTime[tag]);
}

std::string Tagged(const char* text, int tag) { return std::string(text) + " <<" + std::to_string(tag) + ">>"; }

// ---- The timed save --------------------------------------------------------------

bool (*RealSave)(const std::string&, HWND, bool);

bool TimedSave(const std::string& report, HWND owner, bool automatic) {
    bool ok = RealSave(report, owner, automatic);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    size_t at = report.find(" <<");
    // A problem without a tag of its own (a system exception) is the last one marked.
    int tag = at != std::string::npos ? atoi(report.c_str() + at + 3) : LastTag;
    std::string line = "saved " + std::to_string(tag) + " ok=" + std::to_string(ok);
    if (tag >= 0 && tag < MaxTags && FaultTime[tag].QuadPart) {
        line += " ms=" + std::to_string((now.QuadPart - FaultTime[tag].QuadPart) * 1000 / Frequency.QuadPart);
        DWORD me = GetCurrentThreadId();
        line += std::string(" thread=") + (me == FaultThread[tag] ? "fault" : me == System_MainThreadID ? "main" : "other");
    }
    Log(line);
    return ok;
}

void (*RealPresent)(bool, System::TObject*, void*, const std::string&, const std::string&, bool);
void NotedPresent(bool frozen, System::TObject* obj, void* addr, const std::string& report, const std::string& shot,
                  bool canContinue) {
    Log("present continue=" + std::to_string(canContinue));
    RealPresent(frozen, obj, addr, report, shot, canContinue);
    Log("presented");
}

int* volatile Nowhere = (int*)(uintptr_t)0x20;

// The program's screenshot routine, faulting when the case asks for it.
void REG Screenshot(uint8_t, std::string& shot) {
    if (Case == "fault-screenshot") *Nowhere = 1;
    shot = "PNG";
}

// ---- Units -----------------------------------------------------------------------

void CaseUnitInit() {
    if (__argc < 4) ExitProcess(90);
    LogPath = __argv[1];
    ReportPath = __argv[2];
    Case = __argv[3];
    QueryPerformanceFrequency(&Frequency);
    TCrashReportSettings& s = CrashReportSettings;
    s.reportFileName.Assign(ReportPath);
    std::string list = __argc > 4 ? __argv[4] : "";
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        int n = eq == std::string::npos ? 1 : atoi(item.c_str() + eq + 1);
        if (key == "showBox") s.showBox = n != 0;
        else if (key == "autoSave") s.autoSave = n != 0;
        else if (key == "freeze") s.freezeThreads = n != 0;
        else if (key == "maxSize") s.reportFileMaxSize = n;
        else if (key == "arg") Arg = n;
        else if (key == "screenshot") {
            s.screenshotMode = 4;
        }
    }
    RealSave = FlowRoutines.Save;
    FlowRoutines.Save = TimedSave;
    RealPresent = FlowRoutines.Present;
    FlowRoutines.Present = NotedPresent;
}
void CaseUnitFinal() {}

const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {zivOzedo_Initialization, zivOzedo_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {CaseUnitInit, CaseUnitFinal},
    {CrashReporter_Initialization, CrashReporter_Finalization},
};
const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

// ---- Failures ---------------------------------------------------------------------

HANDLE Go;
volatile LONG Ready;

// A worker of the storm: waits for the common start, then raises unhandled.
int REG StormThread(void* p) {
    int tag = (int)(intptr_t)p;
    InterlockedIncrement(&Ready);
    WaitForSingleObject(Go, 30000);
    MarkFault(tag);
    Sysutils::RaiseNew<Sysutils::Exception>(Tagged("Falha simult\xe2nea", tag));
}

int REG RaiseTagged(void* p) {
    int tag = (int)(intptr_t)p;
    MarkFault(tag);
    Sysutils::RaiseNew<Sysutils::Exception>(Tagged("Falha na thread", tag));
}

HANDLE Start(TThreadFunc f, int tag) {
    DWORD id;
    return System_BeginThread(nullptr, 0, f, (void*)(intptr_t)tag, 0, &id);
}

bool Join(HANDLE h, DWORD ms) {
    bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

volatile int Depth;
volatile bool Forever = true;
__attribute__((noinline)) int Recurse(int n) {
    volatile char frame[256];
    frame[0] = (char)n;
    Depth = n;
    return (Forever ? Recurse(n + 1) : 0) + frame[0];
}
__attribute__((noinline)) int HugeFrame() {
    volatile char block[4 << 20];
    block[0] = 1;
    return block[sizeof block - 1];
}
void Overflow(bool array) {
    MarkFault(0);
    if (array) HugeFrame();
    else Recurse(0);
}
int REG OverflowThread(void* p) {
    Overflow(p != nullptr);
    return 0;
}

// Holds the process heap's lock for up to Arg ms, or until released.
HANDLE HeapHeld, HeapRelease;
DWORD WINAPI HeapHolder(void*) {
    HeapLock(GetProcessHeap());
    SetEvent(HeapHeld);
    DWORD r = WaitForSingleObject(HeapRelease, (DWORD)Arg);
    HeapUnlock(GetProcessHeap());
    Log(r == WAIT_OBJECT_0 ? "heap released on time" : "heap released by timeout");
    return 0;
}

// Overwrites what follows a small block (the next block's header) in the C
// run-time's heap or the process heap, then faults at once.
int REG CorruptAndFault(void* p) {
    char* volatile block = p ? (char*)HeapAlloc(GetProcessHeap(), 0, 24) : (char*)malloc(24);
    size_t volatile over = 24 + 64;
    MarkFault(4);
    memset(block, 0xCC, over);
    *Nowhere = 4;
    return 0;
}

// A free block between two blocks in use in the process heap, the first
// overrun into the free one's header and list links, then a fault: the
// next allocation of about that size walks a broken free list. The blocks
// are of Arg bytes (32 when not given: the size of the object the run-time
// library makes for an access violation). They are taken until three follow
// one another at the same distance (the first ones may fill older holes).
int REG CorruptFreeAndFault(void*) {
    HANDLE heap = GetProcessHeap();
    const SIZE_T size = Arg > 0 ? (SIZE_T)Arg : 32;
    char* b[64];
    int at = -1;
    for (int i = 0; i < 64 && at < 0; ++i) {
        b[i] = (char*)HeapAlloc(heap, 0, size);
        ptrdiff_t step = i >= 2 ? b[i - 1] - b[i - 2] : 0;
        if (step > (ptrdiff_t)size && step <= (ptrdiff_t)size + 32 && b[i] - b[i - 1] == step) at = i - 2;
    }
    Log(at >= 0 ? "blocks adjacent" : "blocks apart");
    if (at < 0) return 0;
    char* volatile first = b[at];
    HeapFree(heap, 0, b[at + 1]);
    // The free block's header lies before it, its list links at its start.
    size_t volatile over = (size_t)(b[at + 1] - b[at]) + 8;
    MarkFault(4);
    memset(first, 0xCC, over);
    *Nowhere = 4;
    return 0;
}

DWORD WINAPI PlainCorruptFree(void*) { return (DWORD)CorruptFreeAndFault(nullptr); }

int REG FaultWhenHeapHeld(void* p) {
    WaitForSingleObject(HeapHeld, 30000);
    MarkFault((int)(intptr_t)p);
    *Nowhere = 3;
    return 0;
}

}  // namespace

// Called from the DllMain of reliability_dll.dll, with the loader lock held.
extern "C" __declspec(dllexport) void ReliabilityFaultInDllMain() {
    Log(std::string("dllmain loader lock=") + (LoaderLockHeld() ? "held" : "free"));
    System::TryExcept(
        [] {
            MarkFault(1);
            Sysutils::RaiseNew<Sysutils::Exception>(Tagged("Falha no DllMain", 1));
        },
        [](System::TObject* e) { Sysutils_ShowException(e, System_RaiseList()->ExceptAddr); });
}

namespace {

int RunCase() {
    const std::string& c = Case;
    if (c == "storm") {
        // Arg rounds of sixteen threads raising at the same moment.
        for (int round = 0; round < Arg; ++round) {
            Go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            Ready = 0;
            HANDLE threads[16];
            for (int t = 0; t < 16; ++t) threads[t] = Start(StormThread, round * 16 + t);
            for (int i = 0; i < 30000 && Ready < 16; ++i) Sleep(1);
            Sleep(5);
            Log("round " + std::to_string(round) + " go ready=" + std::to_string(Ready));
            SetEvent(Go);
            DWORD r = WaitForMultipleObjects(16, threads, TRUE, 120000);
            for (HANDLE h : threads) CloseHandle(h);
            CloseHandle(Go);
            Log("round " + std::to_string(round) + (r < WAIT_OBJECT_0 + 16 ? " done" : " stuck"));
            if (r >= WAIT_OBJECT_0 + 16) return 3;
        }
    } else if (c == "overflow-main-recursion" || c == "overflow-main-array") {
        Overflow(c == "overflow-main-array");
    } else if (c == "overflow-worker-recursion" || c == "overflow-worker-array") {
        HANDLE h = Start(OverflowThread, c == "overflow-worker-array");
        Log(std::string("worker ") + (Join(h, 120000) ? "ended" : "stuck"));
    } else if (c == "fault-screenshot" || c == "fault-version" || c == "fault-both") {
        if (c != "fault-screenshot") VersionText = (const char*)(uintptr_t)0x30;
        Log(std::string("worker ") + (Join(Start(RaiseTagged, 2), 60000) ? "ended" : "stuck"));
    } else if (c == "heap-locked") {
        // The failing thread exists before the lock is taken; it faults
        // with a plain access violation once the holder has the lock.
        HeapHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HeapRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE faulting = Start(FaultWhenHeapHeld, 3);
        HANDLE holder = CreateThread(nullptr, 0, HeapHolder, nullptr, 0, nullptr);
        bool ended = WaitForSingleObject(faulting, (DWORD)Arg + 60000) == WAIT_OBJECT_0;
        CloseHandle(faulting);
        SetEvent(HeapRelease);
        Join(holder, 60000);
        Log(std::string("worker ") + (ended ? "ended" : "stuck"));
    } else if (c == "heap-corrupt-crt" || c == "heap-corrupt-process") {
        Log("corrupting");
        HANDLE h = Start(CorruptAndFault, c == "heap-corrupt-process");
        Log(std::string("worker ") + (Join(h, 60000) ? "ended" : "stuck"));
    } else if (c == "heap-corrupt-free-main") {
        Log("corrupting");
        CorruptFreeAndFault(nullptr);
    } else if (c == "heap-corrupt-free" || c == "heap-corrupt-free-plain") {
        // The plain thread is one of CreateThread (the thread hooks guard
        // its start), the other one of the run-time library's BeginThread.
        Log("corrupting");
        HANDLE h = c == "heap-corrupt-free" ? Start(CorruptFreeAndFault, 0)
                                            : CreateThread(nullptr, 0, PlainCorruptFree,
                                                           nullptr, 0, nullptr);
        Log(std::string("worker ") + (Join(h, 60000) ? "ended" : "stuck"));
    } else if (c == "dllmain") {
        HMODULE m = LoadLibraryA("reliability_dll.dll");
        Log(std::string("loaded ") + (m ? "module" : "nil"));
        if (m) FreeLibrary(m);
    } else if (c == "instances") {
        // Waits for the go file, then Arg problems one after another.
        std::string go = ReportPath + ".go";
        for (int i = 0; i < 6000 && GetFileAttributesA(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(5);
        for (int i = 0; i < Arg; ++i) Join(Start(RaiseTagged, 10 + i), 60000);
    } else if (c == "file") {
        Join(Start(RaiseTagged, 5), 60000);
    } else if (c == "file-readonly") {
        bool set = SetFileAttributesA(ReportPath.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
        Log(std::string("read-only ") + (set && (GetFileAttributesA(ReportPath.c_str()) & FILE_ATTRIBUTE_READONLY) ? "yes" : "no"));
        Join(Start(RaiseTagged, 5), 60000);
        SetFileAttributesA(ReportPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    } else if (c == "hold") {
        // Another instance holds the report file without sharing for Arg ms
        // (the failing one freezes its own threads while it saves).
        HANDLE f = CreateFileA(ReportPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        Log(std::string("holding ") + (f != INVALID_HANDLE_VALUE ? "yes" : "no"));
        Sleep((DWORD)Arg);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        Log("released");
    }
    return 0;
}

}  // namespace

int main() {
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    Log("started " + Case);
    int code = RunCase();
    Log("end");
    System_Halt0(code);
}

ORQ_SETTINGS_ADDRESS(screenshotRoutine, Screenshot)
