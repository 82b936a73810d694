// rezEzudarGuarda.exe: the guardian of one program (crashreport/process/
// GuardianHandover.h). Started by the program's crash reporter with the
// program's process id in hexadecimal; ends when the program ends.
//
// It watches the hand-over block every GuardianPollMs: a request whose
// report is saved gets its minidump; a request whose report is not saved
// within the deadline (or a thread that is dying) gets its report from
// outside, a minidump, and the program is ended with exit code 1; a program
// that ends without any hand-over gets a short report of its ending.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Minidump.h"
#include "OutsideReport.h"
#include "RemoteProcess.h"
#include "process/GuardianHandover.h"
#include "delivery/internal/ReportFile.h"

namespace {

const DWORD GuardianPollMs = 100;
// The program's exit code after a report from outside: it was stuck.
const UINT StuckExitCode = 1;

std::string Name(const char* prefix, DWORD pid) {
    char name[64];
    snprintf(name, sizeof name, "%s%lX", prefix, (unsigned long)pid);
    return name;
}

struct TWatch {
    LONG Serial;
    LONG State;
    bool Dumped;
};

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

void Save(const TGuardianBlock& b, const std::string& report) {
    AppendReportToFile(b.ReportFile, report, b.ReportFileMaxSize, TReportFileOwner::ReportFile);
}

int Guard(DWORD pid) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, Name(GUARDIAN_BLOCK_PREFIX, pid).c_str());
    const TGuardianBlock* b =
        mapping ? (const TGuardianBlock*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(TGuardianBlock)) : nullptr;
    if (!b || b->Magic != GuardianBlockMagic || b->Version != GuardianBlockVersion || b->Size != sizeof(TGuardianBlock) ||
        b->ProcessId != pid)
        return 3;
    // The program gave its handles before this process ran: they hold the
    // program and the hand-over even when it ended before this look.
    HANDLE process = (HANDLE)(uintptr_t)b->GuardianProcess, signal = (HANDLE)(uintptr_t)b->GuardianSignal,
           dumped = (HANDLE)(uintptr_t)b->GuardianDumped;
    if (!process || !signal || !dumped) {
        process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
        signal = OpenEventA(SYNCHRONIZE, FALSE, Name(GUARDIAN_SIGNAL_PREFIX, pid).c_str());
        dumped = OpenEventA(EVENT_MODIFY_STATE, FALSE, Name(GUARDIAN_DUMPED_PREFIX, pid).c_str());
    }
    // The block must be its program's: the same process id and start time.
    FILETIME created, exited, kernel, user;
    if (!process || !signal || !dumped || GetProcessId(process) != pid ||
        !GetProcessTimes(process, &created, &exited, &kernel, &user) || !SameTime(created, b->ProcessCreation))
        return 3;
    if (HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, Name(GUARDIAN_READY_PREFIX, pid).c_str())) {
        SetEvent(ready);
        CloseHandle(ready);
    }
    char executable[MAX_PATH] = "";
    DWORD length = MAX_PATH;
    typedef BOOL(WINAPI * TQueryName)(HANDLE, DWORD, LPSTR, PDWORD);
    auto queryName = (TQueryName)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "QueryFullProcessImageNameA");
    if (!queryName || !queryName(process, 0, executable, &length)) executable[0] = 0;

    // The modules' symbol tables and versions read while nothing is wrong:
    // a report from outside then reads only what changed.
    {
        guardian::TRemoteProcess warm(process);
        warm.LoadModules();
    }
    TWatch watch[GuardianSlotCount] = {};
    bool anySaved = false;
    HANDLE waits[2] = {process, signal};
    for (;;) {
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, GuardianPollMs);
        const DWORD now = GetTickCount();
        if (w == WAIT_OBJECT_0) break;
        if (b->Ending) return 0;
        // Is a request being handled (begun on, or its box showing)? Then
        // the requests queued behind it wait without their deadline running.
        bool handling = false;
        for (const TGuardianSlot& s : b->Slots)
            if (s.ThreadId && (s.State == gsStarted || s.State == gsSaved)) handling = true;
        for (int i = 0; i < GuardianSlotCount; ++i) {
            const TGuardianSlot& s = b->Slots[i];
            TWatch& v = watch[i];
            const LONG state = s.ThreadId ? s.State : gsFree;
            if (s.Serial != v.Serial || state == gsFree) v = TWatch{s.Serial, state, false};
            v.State = state;
            // The deadline from the program's own stamps: it runs also while
            // the guardian was still starting.
            bool overdue = false;
            if (state == gsStarted) {
                overdue = (LONG)(now - s.StartedTick) >= (LONG)GuardianReportDeadlineMs;
            } else if (state == gsQueued && !handling) {
                DWORD since = s.QueuedTick;
                if ((LONG)(b->HandlingFreeTick - since) > 0) since = b->HandlingFreeTick;
                overdue = (LONG)(now - since) >= (LONG)GuardianReportDeadlineMs;
            }
            if (state == gsSaved) {
                anySaved = true;
                // A later problem of a burst has no dump (the first one's shows it).
                if (!v.Dumped && !s.NoDump) {
                    v.Dumped = true;
                    guardian::WriteMinidump(process, pid, (DWORD)s.ThreadId, s.Exception, b->ReportFile);
                    SetEvent(dumped);
                }
            }
            if (!overdue && state != gsDying) continue;
            // Stuck: the report from outside, its dump, and the end of the program.
            TGuardianSlot slot = s;
            guardian::TRemoteProcess program(process);
            program.SuspendThreads(pid);
            program.LoadModules();
            std::string report = guardian::ComposeOutsideReport(program, *b, slot, executable);
            // The report first: the dump takes longer.
            Save(*b, report);
            guardian::WriteMinidump(process, pid, (DWORD)slot.ThreadId, slot.Exception, b->ReportFile);
            TerminateProcess(process, StuckExitCode);
            program.ResumeThreads();
            return 0;
        }
    }
    // The program ended. Without a normal end (the crash reporter removed),
    // a report saved, or an exit code of 0, nothing was said of its end.
    DWORD exitCode = 0;
    GetExitCodeProcess(process, &exitCode);
    if (!b->Ending && !anySaved && exitCode != 0) {
        for (const TGuardianSlot& s : b->Slots)
            if (s.ThreadId && s.State == gsSaved) return 0;
        Save(*b, guardian::ComposeEndingReport(pid, exitCode, executable));
    }
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    // No error boxes of the system's for this process.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    char* end = nullptr;
    unsigned long pid = strtoul(commandLine, &end, 16);
    if (!pid || end == commandLine) return 1;
    return Guard((DWORD)pid);
}
