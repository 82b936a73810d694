// A program with a unit table like Orq.exe's and the real run-time hooks,
// whose handling flow records instead of composing and presenting: each
// request becomes a "report ..." line (what the hook passed to
// DispatchException) and, with showBox on, a "present continue=N" line.
// Closing is only noted ("close"), so what a hook does afterwards shows.
// Built as a console program and as a window program.
//
//   hooks_case LOG CASE
// Every line goes to LOG (appended).
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Forms.h"
#include "Sysutils.h"
#include "System.h"
#include "process/CrashHelpers.h"
#include "unit/CrashReporterUnit.h"
#include "flow/FlowRoutines.h"
#include "flow/HandlingFlow.h"
#include "process/ThreadRegistry.h"
#include "dozEduva.h"
#include "durOvivaVavez.h"
#include "hooks/RuntimeHooks.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "zivOzedo.h"

// Filled during static initialization, before main runs, so CaseUnitInit can still change
// hooks.webExtensionEntry before the crash reporter's unit starts.
TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.autoSave = Off;
    s.freezeThreads = Off;
    s.consoleOutput = Off;
    return s;
}();

namespace {

// Both are set by CaseUnitInit while System_StartExe runs the unit table, so they are ready before
// main's first Log.
std::string LogPath;
std::string Case;

// Opens, appends and closes for every line, so nothing is left in a buffer when a case ends the
// process abruptly. FILE_APPEND_DATA alone puts each write at the end of the file, and the sharing
// flags let two threads hold it open together. A line is dropped silently if the file cannot be
// opened.
void Log(const std::string& line) {
    HANDLE f = CreateFileA(LogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\r\n";
    DWORD n;
    WriteFile(f, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(f);
}

// Keeps the low 32 bits of the pointer and drops the first character of IntToHexEx's result.
std::string Hex(const void* p) { return verUduzore::IntToHexEx((uint32_t)(uintptr_t)p, 8, '0').substr(1); }

// The file name of the module that holds the address, "-" for none.
std::string ModuleOf(const void* p) {
    // For a loaded module the allocation base is also its module handle. For heap or stack memory
    // it is not, so GetModuleFileNameA fails and "-" results. The null and VirtualQuery tests come
    // first because mbi holds nothing usable before them.
    MEMORY_BASIC_INFORMATION mbi;
    char path[MAX_PATH] = "";
    if (!p || !VirtualQuery(p, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
        !GetModuleFileNameA((HMODULE)mbi.AllocationBase, path, sizeof path))
        return "-";
    const char* name = strrchr(path, '\\');
    return name ? name + 1 : path;
}

// Gives "(none)" both without a registry and without an entry for the thread, which lets a case
// show that an entry is gone.
std::string ThreadName(DWORD tid) {
    std::string name = "(none)";
    if (!ThreadRegistry) return name;
    // The mutex is held for the whole walk, and the name is copied into a string of our own before
    // the release, so no entry is touched afterwards.
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next)
        if (e->ThreadId == tid) name = e->Name;
    ReleaseMutex(ThreadRegistry->ListMutex);
    return name;
}

// ---- The recording flow --------------------------------------------------------

void Compose(bool frozen, System::TObject* obj, void* addr, DWORD tid, DWORD esp, DWORD ebp, bool,
             std::string& report) {
    // A null object is logged as class "nil" with an empty message. The stack values differ from
    // run to run, so only whether they were given is logged.
    Log("report frozen=" + std::to_string(frozen) + " class=" + (obj ? GetExceptClass(obj) : std::string("nil")) +
        " msg=[" + (obj ? GetExceptMessage(obj) : std::string()) + "] addr=" + Hex(addr) +
        " in=" + ModuleOf(addr) + " main=" + std::to_string(tid == System_MainThreadID) +
        " esp=" + (esp ? "set" : "0") + " ebp=" + (ebp ? "set" : "0"));
    report = "REPORT-TEXT";
}
void Present(bool, System::TObject*, void*, const std::string&, const std::string&, bool canContinue) {
    Log("present continue=" + std::to_string(canContinue));
}
void Close() { Log("close"); }
void Restart() { Log("restart"); }

// The exception routines of a CGI program's and a web extension's framework
// (their slots are set below) and the extension's entry.
__attribute__((noinline)) void REG CgiRoutine(void*, void*, void*) { Log("cgi routine ran"); }
// noinline makes RunCase really call the address held by the slot; an inlined body would bypass a
// hook placed there.
__attribute__((noinline)) void REG WebRoutine(void*, void*, void*) { Log("web routine ran"); }
// Only its address matters. With the module at 00400000 and this function at 00401230,
// CaseUnitInit stores 1230.
void WebEntry() {}

// ---- Units -----------------------------------------------------------------------

// Before the crash reporter: the command line, the recorders, the case's settings.
void CaseUnitInit() {
    // Three arguments are the program's name, LOG and CASE. Without them there is no log to write
    // to, so the exit code alone tells.
    if (__argc < 3) ExitProcess(90);
    LogPath = __argv[1];
    Case = __argv[2];
    // The recorders must be in place before the crash reporter's unit, next in the table, is
    // initialized.
    FlowRoutines.Compose = Compose;
    FlowRoutines.Present = Present;
    FlowRoutines.Close = Close;
    FlowRoutines.Restart = Restart;
    // Cleared before the crash reporter is installed, so the installation already finds the slot
    // null in these cases.
    if (Case == "av-noproc" || Case == "av-write-noproc" || Case == "call-null-noproc" || Case == "div-noproc")
        System_ExceptObjProc = nullptr;
    // A web-server extension: its entry as a module-relative address, made
    // absolute by the installation like every slot.
    if (Case == "web")
        CrashReportSettings.hooks.webExtensionEntry =
            (uint32_t)((uintptr_t)&WebEntry - (uintptr_t)GetModuleHandleA(nullptr));
}
void CaseUnitFinal() { Log("final case"); }

// After the crash reporter: a unit that fails at start-up in one case.
void LateUnitInit() {
    // Raised while System_StartExe is still going through the table, so before main logs
    // "started".
    if (Case == "startup-raise") Sysutils::RaiseNew<Sysutils::Exception>("Falha ao iniciar a unidade");
}
void LateUnitFinal() { Log("final late"); }

// The order counts: CaseUnitInit prepares the settings that CrashReporter_Initialization finds,
// and LateUnitInit fails only once the reporter is installed.
const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {zivOzedo_Initialization, zivOzedo_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {CaseUnitInit, CaseUnitFinal},
    {CrashReporter_Initialization, CrashReporter_Finalization},
    {LateUnitInit, LateUnitFinal},
};
const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

// ---- Cases ------------------------------------------------------------------------

template <class F> void InHandler(F f) {
    // Runs f inside the handler of a freshly raised exception, so System_ExceptObject and
    // System_RaiseList have a current exception to give.
    System::TryExcept([] { Sysutils::RaiseNew<Sysutils::Exception>("Falha de teste"); }, [&](System::TObject*) { f(); });
}

LRESULT CALLBACK CaptureProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    // The capture is read before the next line releases it; the other way round, the log would say
    // "released" every time.
    if (m == WM_CANCELMODE) Log("cancelmode capture=" + std::string(GetCapture() == w ? "held" : "released"));
    if (m == WM_CANCELMODE) ReleaseCapture();
    return DefWindowProcA(w, m, wp, lp);
}

// The four values travel as the exception's parameters. The empty handler swallows the exception
// if it gets that far, so the case goes on.
void NameThread(ULONG_PTR type, const char* name, DWORD tid, ULONG_PTR flags) {
    ULONG_PTR info[4] = {type, (ULONG_PTR)name, tid, flags};
    System::TryExcept([&] { RaiseException(0x406D1388, 0, 4, info); }, [](System::TObject*) {});
}

DWORD WINAPI IdleThread(void*) { return 0; }
int REG RaisingThread(void*) { Sysutils::RaiseNew<Sysutils::Exception>("Falha na thread"); }
int REG HaltingThread(void*) {
    InHandler([] { System_Halt0(9); });
    return 0;
}


// An unknown case does nothing and still reaches main's "end" line; a case that ends the program
// never gets there.
int RunCase() {
    const std::string& c = Case;
    if (c == "handle-exception") {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = CaptureProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "HooksCaseCapture";
        RegisterClassA(&wc);
        HWND w = CreateWindowA("HooksCaseCapture", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
        SetCapture(w);
        // Proves that the window had the capture beforehand, without which the later "cancelmode"
        // line would mean little.
        Log(std::string("captured=") + (GetCapture() == w ? "1" : "0"));
        InHandler([] { Forms_TApplication_HandleException(nullptr, nullptr); });
        DestroyWindow(w);
    } else if (c == "show-exception") {
        InHandler([] {
            // Logged to be compared with addr= in the report line.
            Log("raised at " + Hex(System_RaiseList()->ExceptAddr));
            Forms_TApplication_ShowException(nullptr, System::As<Sysutils::Exception>(System_ExceptObject()));
        });
    } else if (c == "show-exception-idle") {
        // Never raised, so there is no current exception and no handler to free the object; the
        // case frees it itself.
        auto* e = System::Create<Sysutils::Exception>("Sem raise");
        Forms_TApplication_ShowException(nullptr, e);
        System::Free(e);
    } else if (c == "sys-show-exception") {
        auto* e = System::Create<Sysutils::Exception>("Mostrada");
        // A made-up address that is easy to recognize: passed on unchanged, it shows as
        // addr=12345678.
        Sysutils_ShowException(e, (void*)0x12345678);
        System::Free(e);
    } else if (c == "package") {
        HMODULE m = Sysutils_LoadPackage("rtl_testpkg.bpl");
        Log(std::string("loadpackage returned ") + (m ? "module" : "nil"));
    } else if (c == "runtime-error") {
        System_RunError(204);
    } else if (c == "halt-in-handler") {
        // The halting cases use different exit codes: 7 inside a handler, 8 outside one, 9 inside
        // a handler on a second thread.
        InHandler([] { System_Halt0(7); });
    } else if (c == "halt") {
        System_Halt0(8);
    } else if (c == "halt-in-thread-handler") {
        DWORD id;
        HANDLE h = System_BeginThread(nullptr, 0, HaltingThread, nullptr, 0, &id);
        WaitForSingleObject(h, 30000);
    } else if (c == "thread-name") {
        DWORD me = GetCurrentThreadId();
        Log("name before=" + ThreadName(me));
        // This call and the next each differ from the "Principal" one in a single value, flags 1
        // and then type 1001, so a changed name shows which value was let through.
        NameThread(0x1000, "nome errado", 0xFFFFFFFF, 1);
        Log("name flags=1: " + ThreadName(me));
        NameThread(0x1001, "nome errado", 0xFFFFFFFF, 0);
        Log("name type=1001: " + ThreadName(me));
        NameThread(0x1000, "Principal", 0xFFFFFFFF, 0);
        Log("name self: " + ThreadName(me));
        DWORD other;
        // Created suspended so that the thread is still there while it is named; it must be
        // resumed before the wait, which would otherwise last the full 30 s.
        HANDLE h = CreateThread(nullptr, 0, IdleThread, nullptr, CREATE_SUSPENDED, &other);
        SetThreadName(other, "sem nome");
        NameThread(0x1000, "Outra", other, 0);
        Log("name other: " + ThreadName(other));
        ResumeThread(h);
        WaitForSingleObject(h, 30000);
        CloseHandle(h);
    } else if (c == "thread-raise") {
        DWORD id;
        HANDLE h = System_BeginThread(nullptr, 0, RaisingThread, nullptr, 0, &id);
        SetThreadName(id, "trabalhadora");
        DWORD code = 0;
        // The code stays 0 if the thread has not ended within 30 s. It is read while the handle is
        // still open.
        if (WaitForSingleObject(h, 30000) == WAIT_OBJECT_0) GetExitCodeThread(h, &code);
        CloseHandle(h);
        Log("thread exit " + Hex((void*)(uintptr_t)code) + " entry=" + ThreadName(id));
    } else if (c == "main-raise") {
        Sysutils::RaiseNew<Sysutils::Exception>("Falha sem tratamento");
    } else if (c == "av-noproc" || c == "av-write-noproc" || c == "call-null-noproc" || c == "div-noproc") {
        // Address 10 lies in the lowest 64 KB, which Windows keeps unmapped, so any access faults.
        // The volatile qualifiers keep the compiler from dropping the read or the write.
        volatile int* volatile p = (int*)(uintptr_t)0x10;
        if (c == "av-noproc") (void)*p;
        if (c == "av-write-noproc") *p = 1;
        if (c == "call-null-noproc") ((void (*)())(uintptr_t)0)();
        // volatile leaves the division to run time. It is evaluated before Log is entered, so the
        // fault comes before any line is written.
        volatile int zero = 0, one = 1;
        if (c == "div-noproc") Log(std::to_string(one / zero));
    } else if (c == "cgi" || c == "web") {
        InHandler([&] {
            if (c == "cgi") CgiRoutine(nullptr, nullptr, nullptr);
            else WebRoutine(nullptr, nullptr, nullptr);
        });
        // Logged after the handler is left, for both cases, so the cgi run shows the same two
        // values for comparison.
        Log("web result=[" + WebResultText + "] mode=" + std::to_string(webExtensionMode));
    }
    return 0;
}

}  // namespace

int main() {
    // The registration lives in main's frame, which stays in place for the whole run because main
    // ends through System_Halt0 instead of returning.
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    Log("started " + Case);
    RunCase();
    Log("end");
    System_Halt0(0);
}

// The slots of the cgi and web routines, as module-relative addresses.
ORQ_SETTINGS_ADDRESS(hooks.cgiExceptionRoutine, CgiRoutine)
ORQ_SETTINGS_ADDRESS(hooks.webExceptionRoutine, WebRoutine)
