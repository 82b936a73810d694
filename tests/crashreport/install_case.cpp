// A console program whose unit table is like Orq.exe's, for the installation,
// close and restart tests. A unit before the crash reporter's sets the
// settings from the command line and replaces the installation steps by
// recorders; it is finalised after the crash reporter and says what it sees.
//
//   install_case LOG SETTINGS ACTION [args...]
//     SETTINGS  comma-separated: enabled=0|1 hookRuntime=0|1 freezeTimeout=N
//               autoRestart=N autoClose=N password=TEXT noview
//     ACTION    state | close | restart-upto N | peer
// Every line goes to LOG (appended), since restarted instances have no console.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "System.h"
#include "process/CrashHelpers.h"
#include "unit/CrashReporterUnit.h"
#include "process/CrashThreads.h"
#include "flow/FlowRoutines.h"
#include "flow/HandlingFlow.h"
#include "flow/Restart.h"
#include "process/ThreadRegistry.h"
#include "dozEduva.h"
#include "durOvivaVavez.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"

// Filled before main runs, so SettingsUnitInit changes a complete set of values. The account and
// the server must already be here by then, because the password option enciphers with their text.
TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = Off;
    s.freezeThreads = Off;
    s.smtpServer = "smtp.example.com";
    s.smtpAccount = "orq";
    return s;
}();
// StateLine compares the address of this pointer variable, not its text, with versionVariable.
static const char* VersionText = "9.9.9";
ORQ_SETTINGS_ADDRESS(versionVariable, VersionText)

namespace {

std::string LogPath;
std::string Action;
int ActionArg;

// Opens, appends and closes for each line, so nothing is held back if the process ends abruptly.
// The sharing flags let several instances write to the same file, and the process id in
// hexadecimal at the start of a line tells them apart. If the file cannot be opened, the line is
// dropped.
void Log(const std::string& line) {
    HANDLE f = CreateFileA(LogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = verUduzore::IntToHexEx((uint32_t)GetCurrentProcessId(), 1, '0') + " " + line + "\r\n";
    DWORD n;
    WriteFile(f, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(f);
}

void Call(const char* name) { Log(std::string("call ") + name); }
void RuntimeHooks() { Call("InstallRuntimeHooks"); }
// This recorder and StopHandling also do the real work, so DispatchException has a real handling
// thread to work with. The other installation recorders only write their line.
bool HandlingThread() { Call("StartHandlingThread"); return StartHandlingThread(); }
void ThreadHooks() { Call("InstallThreadHooks"); }
void Filter() { Call("InstallLastChanceFilter"); }
void Unfilter() { Call("RemoveLastChanceFilter"); }
// Reports success although no watch is started, so the caller goes on as after a good start.
bool Watch() { Call("StartFreezeWatch"); return true; }
void Restore() { Call("RestorePatches"); }
void StopWatch() { Call("StopFreezeWatch"); }
void UnhookThreads() { Call("RemoveThreadHooks"); }
void StopHandling() { Call("StopHandlingThread"); StopHandlingThread(); }
// The line is written first, because a program that is closing may not come back to write it.
// Restart below keeps the same order.
void Close() { Log("close"); CloseProgram(); }
void Restart() { Log("restart"); RestartProgram(); }

// Counts the used entries of ExceptionTimes, where 0 marks an empty one: times {t1, t2, 0, 0} give
// 2.
int History() {
    int n = 0;
    for (int64_t t : ExceptionTimes) n += t != 0;
    return n;
}

// Arguments: argv[1] log, argv[2] settings, argv[3] action, argv[4] its number.
void SettingsUnitInit() {
    int argc = 0;
    char** argv = __argv;
    argc = __argc;
    // The program's own name counts too, so three arguments make an argc of 4. Exit code 90 stands
    // for a wrong call, since there is no log to write to yet.
    if (argc < 4) ExitProcess(90);
    LogPath = argv[1];
    Action = argv[3];
    ActionArg = argc > 4 ? atoi(argv[4]) : 0;
    TCrashReportSettings& s = CrashReportSettings;
    std::string list = argv[2];
    size_t pos = 0;
    // The comparison includes the end so that the last item is taken. For "enabled=1,noview", 16
    // characters long, the first pass ends at 9 and sets pos to 10; the second ends at 16 and sets
    // pos to 17, which stops the loop. An empty list gives one empty item, which matches no key.
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = item.find('=');
        // Only the first "=" divides the item, so "password=a=b" gives the value "a=b". An item
        // without one, such as "noview", is all key and has an empty value. A comma cannot be part
        // of a value, since the list is split at commas first.
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        int n = atoi(value.c_str());
        if (key == "enabled") s.enabled = n != 0;
        else if (key == "hookRuntime") s.hookRuntime = n != 0;
        else if (key == "freezeTimeout") s.freezeTimeout = n;
        else if (key == "autoRestart") s.autoRestart = n;
        else if (key == "autoClose") s.autoClose = n;
        else if (key == "password") {
            // Stored enciphered, as the build stores it: account first, then server.
            std::string p = value;
            // Both calls work on p in turn, and only the final result is stored. The key texts are
            // read from s, so the account and the server must not change after this point.
            dozEduva::Encrypt(p, s.smtpAccount.Text(), dozEduva::SmtpAccountNumber);
            dozEduva::Encrypt(p, s.smtpServer.Text(), dozEduva::SmtpServerNumber);
            s.smtpPassword.Assign(p);
        } else if (key == "noview") ThreadRegistryViewFails = true;
    }
    // The entries are matched to the fields by position. Most of them share one signature, so two
    // swapped names would still compile and the log would show the wrong step.
    InstallRoutines = {RuntimeHooks, HandlingThread, ThreadHooks, Filter,       Watch,
                       Restore,      StopWatch,      UnhookThreads, Unfilter, StopHandling};
    FlowRoutines.Close = Close;
    FlowRoutines.Restart = Restart;
    Log("start history=" + std::to_string(History()) + " cmdline=[" + GetCommandLineA() + "]");
}

// The pointer and the mapping are looked at separately: this program can have let go of the
// registry while another holder still keeps the named mapping alive.
void SettingsUnitFinal() {
    Log(std::string("final registry=") + (ThreadRegistry ? "attached" : "none") +
        " mapping=" + (OpenFileMappingA(FILE_MAP_READ, FALSE, ThreadRegistryName().c_str()) ? "exists" : "gone"));
}

void StateLine() {
    char line[512];
    SYSTEMTIME zero = {};
    // One line with the whole state, cut at 511 characters if it is longer. The time is 1 once
    // InstallTime differs from an all-zero SYSTEMTIME. The version reads "relocated" when
    // versionVariable holds the address of VersionText in this process, "0" when it is unset and
    // "wrong" for anything else.
    snprintf(line, sizeof line,
             "state time=%d password=[%s] registry=%s refcount=%ld handling=%s version=%s screenshot=%u",
             memcmp(&InstallTime, &zero, sizeof zero) != 0 ? 1 : 0, CrashReportSettings.smtpPassword.Text().c_str(),
             ThreadRegistry ? "attached" : "none", ThreadRegistry ? ThreadRegistry->RefCount : 0L,
             HandlingThreadId != (DWORD)-1 ? "running" : "none",
             CrashReportSettings.versionVariable == 0
                 ? "0"
                 : (CrashReportSettings.versionVariable == (uint32_t)(uintptr_t)&VersionText ? "relocated" : "wrong"),
             (unsigned)CrashReportSettings.screenshotRoutine);
    Log(line);
}

}  // namespace

typedef void (*TPeerProc)();
typedef void* (*TPeerRegistry)();

// The order matters. Log needs verUduzore and the password option needs dozEduva, so both precede
// the settings unit. That one precedes CrashReporter, so that the recorders and settings are in
// place before the reporter installs itself.
static const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {SettingsUnitInit, SettingsUnitFinal},
    {CrashReporter_Initialization, CrashReporter_Finalization},
};
// The count is taken from the array, so a new unit needs only its line above.
static const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

int main() {
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    Log("installed history=" + std::to_string(History()));
    StateLine();
    if (Action == "close") {
        // Reached again only if the problem did not end the program, which is why the next line
        // says "not closed".
        DispatchException(false, nullptr, nullptr, false, 0, 0, nullptr);
        Log("not closed");
    } else if (Action == "restart-upto") {
        // Each instance reports one problem that cannot continue until the
        // history has ActionArg entries; the rules decide close or restart.
        if (History() < ActionArg) DispatchException(false, nullptr, nullptr, false, 0, 0, nullptr);
        // With ActionArg 3, an instance that starts with two entries dispatches one more problem,
        // while one that starts with three skips that and comes straight here.
        Log("done history=" + std::to_string(History()));
    } else if (Action == "peer") {
        HMODULE peer = LoadLibraryA("registry_peer.dll");
        TPeerProc install = (TPeerProc)(void*)GetProcAddress(peer, "PeerInstall");
        TPeerProc remove = (TPeerProc)(void*)GetProcAddress(peer, "PeerRemove");
        TPeerRegistry view = (TPeerRegistry)(void*)GetProcAddress(peer, "PeerRegistry");
        if (!install || !remove || !view) ExitProcess(91);
        install();
        int mains = 0;
        // Counts the entries named "main thread" after both installations, so the log shows
        // whether the peer added the main thread a second time.
        for (TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next) mains += strcmp(e->Name, "main thread") == 0;
        Log("peer refcount=" + std::to_string(ThreadRegistry->RefCount) + " mains=" + std::to_string(mains));
        // Taken before this program removes its own reporter, because the view is then used to see
        // whether the peer's side survives that removal.
        auto* peerView = (TThreadRegistryHeader*)view();
        RemoveCrashReporter();
        Log(std::string("after first removal peer=") + (peerView && peerView->ListMutex &&
            WaitForSingleObject(peerView->ListMutex, 1000) == WAIT_OBJECT_0 ? "working" : "broken"));
        // Gives the mutex back after a successful wait. After a failed one this thread does not
        // own it, and the call merely fails.
        if (peerView) ReleaseMutex(peerView->ListMutex);
        remove();
        Log(std::string("after second removal mapping=") +
            (OpenFileMappingA(FILE_MAP_READ, FALSE, ThreadRegistryName().c_str()) ? "exists" : "gone"));
        // Leaves here without System_Halt0, which the other actions reach, since both removals
        // have been made by hand.
        ExitProcess(0);
    }
    System_Halt0(0);
}
