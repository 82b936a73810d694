// The program's side of the guardian.
#include "flow/GuardianLink.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/CrashThreads.h"
#include "process/ThreadRegistry.h"
#include "report/BugReport.h"
#include "report/FileNames.h"
#include "report/ReportHeader.h"
#include "delivery/ReportFileName.h"
#include "settings/CrashReportSettings.h"

namespace {

TGuardianBlock* block;
HANDLE blockMapping, signal, dumped, ready;
// A saved report whose dump the guardian has not said it wrote.
volatile LONG dumpPending;
// When the latest report was saved (valid once one was): the next one
// within GuardianDumpBurstMs belongs to its burst.
DWORD lastSavedTick;
bool savedBefore;

std::string ProcessName(const char* prefix) {
    char name[64];
    snprintf(name, sizeof name, "%s%lX", prefix, (unsigned long)GetCurrentProcessId());
    return name;
}

// The guardian's program beside the executable; false when it is not there.
bool GuardianPath(char* path, size_t size) {
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(ExecutableModule(), exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    char* slash = strrchr(exe, '\\');
    if (!slash) return false;
    slash[1] = 0;
    if (strlen(exe) + sizeof GUARDIAN_FILE_NAME > size) return false;
    snprintf(path, size, "%s%s", exe, GUARDIAN_FILE_NAME);
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FullReportFileName(char* out) {
    bool ok = false;
    System::TryExcept(
        [&] {
            std::string name = GetBugReportFileName();
            // A relative name is the executable's directory's, as saving reads it.
            if (!IsAbsoluteReportFileName(name)) name = ExtractFilePathStr(GetModuleFileNameStr(ExecutableModule())) + name;
            char full[MAX_PATH];
            DWORD n = GetFullPathNameA(name.c_str(), MAX_PATH, full, nullptr);
            if (n == 0 || n >= MAX_PATH) return;
            memcpy(out, full, n + 1);
            ok = true;
        },
        [&](System::TObject*) { ok = false; });
    return ok;
}

void Close() {
    if (block) UnmapViewOfFile(block);
    if (blockMapping) CloseHandle(blockMapping);
    if (signal) CloseHandle(signal);
    if (dumped) CloseHandle(dumped);
    if (ready) CloseHandle(ready);
    block = nullptr;
    blockMapping = signal = dumped = ready = nullptr;
}

void Tell() {
    if (signal) SetEvent(signal);
}

TGuardianSlot* SlotOf(DWORD threadId) {
    if (!block || !threadId) return nullptr;
    for (TGuardianSlot& s : block->Slots)
        if ((DWORD)s.ThreadId == threadId && s.State != gsFree) return &s;
    return nullptr;
}

}  // namespace

bool GuardianRunning() { return block != nullptr; }

bool GuardianWatching(DWORD waitMs) { return ready && WaitForSingleObject(ready, waitMs) == WAIT_OBJECT_0; }

void StartGuardian() {
    if (block || !ReporterIsMainExecutable()) return;
    char path[MAX_PATH];
    if (!GuardianPath(path, sizeof path)) return;
    const TCrashReportSettings& s = CrashReportSettings;
    blockMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TGuardianBlock),
                                      ProcessName(GUARDIAN_BLOCK_PREFIX).c_str());
    if (!blockMapping || GetLastError() == ERROR_ALREADY_EXISTS) return Close();
    block = (TGuardianBlock*)MapViewOfFile(blockMapping, FILE_MAP_WRITE, 0, 0, sizeof(TGuardianBlock));
    signal = CreateEventA(nullptr, FALSE, FALSE, ProcessName(GUARDIAN_SIGNAL_PREFIX).c_str());
    dumped = CreateEventA(nullptr, FALSE, FALSE, ProcessName(GUARDIAN_DUMPED_PREFIX).c_str());
    ready = CreateEventA(nullptr, TRUE, FALSE, ProcessName(GUARDIAN_READY_PREFIX).c_str());
    if (!block || !signal || !dumped || !ready) return Close();
    memset(block, 0, sizeof *block);
    block->Version = GuardianBlockVersion;
    block->Size = sizeof *block;
    block->ProcessId = GetCurrentProcessId();
    FILETIME exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &block->ProcessCreation, &exited, &kernel, &user);
    block->MainThreadId = System_MainThreadID;
    block->HandlingThreadId = HandlingThreadId;
    block->ReportFileMaxSize = (uint32_t)s.reportFileMaxSize;
    block->StackOptionA = s.stackOptionA;
    block->StackOptionB = s.stackOptionB;
    block->StackOptionC = s.stackOptionC;
    block->ReportAllThreads = s.reportAllThreads;
    block->ReportModules = s.reportModules;
    block->ReportCommandLine = s.reportCommandLine;
    block->DisAsmHookAddress = (uint32_t)(uintptr_t)&DisAsmHook();
    block->DisassemblyOption = s.disassemblyOption;
    block->DisassemblyCount = s.disassemblyCount;
    block->InstallTimeAddress = (uint32_t)(uintptr_t)&InstallTime;
    block->VersionVariable = (uint32_t)s.versionVariable;
    block->ThreadRegistryAddress = (uint32_t)(uintptr_t)&ThreadRegistry;
    block->OwnThreadsAddress = (uint32_t)(uintptr_t)OwnThreadIds;
    block->OwnThreadCount = kOwnThreadIds;
    snprintf(block->ReporterVersion, sizeof block->ReporterVersion, "%s", RezEzudarVersionText);
    if (!FullReportFileName(block->ReportFile)) return Close();
    // Written last: a guardian that finds the magic finds the rest.
    InterlockedExchange((volatile LONG*)&block->Magic, (LONG)GuardianBlockMagic);

    char commandLine[MAX_PATH + 32];
    snprintf(commandLine, sizeof commandLine, "\"%s\" %lX", path, (unsigned long)GetCurrentProcessId());
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    // No standard handles: the guardian holds none of the program's output
    // open (under Wine it then also leaves the program's session).
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi = {};
    // Made suspended: before its first instruction it is given its own
    // handles to the program and the hand-over, so that a program that ends
    // before the guardian looks still leaves it the block and its exit code.
    if (!CreateProcessA(path, commandLine, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        return Close();
    HANDLE given[4] = {};
    const HANDLE mine[4] = {GetCurrentProcess(), blockMapping, signal, dumped};
    for (int i = 0; i < 4; ++i)
        if (!DuplicateHandle(GetCurrentProcess(), mine[i], pi.hProcess, &given[i], 0, FALSE, DUPLICATE_SAME_ACCESS))
            given[i] = nullptr;
    // All or none: the guardian then opens them itself, as it can.
    if (given[0] && given[1] && given[2] && given[3]) {
        block->GuardianProcess = (uint32_t)(uintptr_t)given[0];
        block->GuardianMapping = (uint32_t)(uintptr_t)given[1];
        block->GuardianSignal = (uint32_t)(uintptr_t)given[2];
        block->GuardianDumped = (uint32_t)(uintptr_t)given[3];
    } else {
        // Closed in the guardian: taken back and closed here.
        for (HANDLE h : given) {
            HANDLE back = nullptr;
            if (h && DuplicateHandle(pi.hProcess, h, GetCurrentProcess(), &back, 0, FALSE,
                                     DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
                CloseHandle(back);
        }
    }
    if (ResumeThread(pi.hThread) == (DWORD)-1) {
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Close();
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void StopGuardian() {
    if (!block) return;
    InterlockedExchange(&block->Ending, 1);
    Tell();
    Close();
}

int GuardianRequestQueued(TGuardianException& x, bool frozen, void* exceptObject, void* exceptAddr, DWORD esp,
                          DWORD ebp) {
    if (!block) return -1;
    memset(&x, 0, sizeof x);
    x.Context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&x.Context);
    if (exceptAddr) x.Context.Eip = (DWORD)(uintptr_t)exceptAddr;
    if (esp) x.Context.Esp = esp;
    if (ebp) x.Context.Ebp = ebp;
    // The run-time library's code for a raised object; a hang has no code of its own.
    x.Record.ExceptionCode = frozen ? 0xC0000194 /* possible deadlock */ : 0x0EEDFADE;
    x.Record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    x.Record.ExceptionAddress = exceptAddr;
    x.Record.NumberParameters = 1;
    x.Record.ExceptionInformation[0] = (ULONG_PTR)exceptObject;
    x.Pointers.ExceptionRecord = &x.Record;
    x.Pointers.ContextRecord = &x.Context;
    const LONG me = (LONG)GetCurrentThreadId();
    for (int i = 0; i < GuardianSlotCount; ++i) {
        TGuardianSlot& s = block->Slots[i];
        if (InterlockedCompareExchange(&s.ThreadId, me, 0) != 0) continue;
        InterlockedIncrement(&s.Serial);
        s.HandlerThreadId = 0;
        s.Exception = (uint32_t)(uintptr_t)&x;
        s.ExceptObject = (uint32_t)(uintptr_t)exceptObject;
        s.ExceptAddr = (uint32_t)(uintptr_t)exceptAddr;
        s.ExceptEsp = esp;
        s.ExceptEbp = ebp;
        s.Frozen = frozen ? 1 : 0;
        s.NoDump = 0;
        s.StartedTick = 0;
        s.QueuedTick = GetTickCount();
        InterlockedExchange(&s.State, gsQueued);
        Tell();
        return i;
    }
    return -1;
}

void GuardianRequestStarted(DWORD threadId) {
    TGuardianSlot* s = SlotOf(threadId);
    if (!s || s->State != gsQueued) return;
    s->HandlerThreadId = GetCurrentThreadId();
    s->StartedTick = GetTickCount();
    InterlockedExchange(&s->State, gsStarted);
    Tell();
}

volatile DWORD GuardianDumpBurstMs = GuardianDumpBurstDefaultMs;

void GuardianRequestSaved(DWORD threadId) {
    TGuardianSlot* s = SlotOf(threadId);
    if (!s || s->State != gsStarted) return;
    // No lock: two saves at the same moment (a failing thread handling its
    // own request beside the handling thread) at worst both count as a
    // burst's first and both get their dump.
    const DWORD now = GetTickCount();
    const bool laterInBurst = savedBefore && now - lastSavedTick < GuardianDumpBurstMs;
    savedBefore = true;
    lastSavedTick = now;
    s->NoDump = laterInBurst ? 1 : 0;
    if (!laterInBurst) {
        ResetEvent(dumped);
        InterlockedExchange(&dumpPending, 1);
    }
    InterlockedExchange(&s->State, gsSaved);
    Tell();
}

void GuardianAwaitDump() {
    if (!block || !InterlockedExchange(&dumpPending, 0)) return;
    // Bounded: a guardian that has gone costs this wait once per problem.
    WaitForSingleObject(dumped, GuardianDumpWaitMs);
}

void GuardianRequestDone(int slot) {
    if (!block || slot < 0 || slot >= GuardianSlotCount) return;
    TGuardianSlot& s = block->Slots[slot];
    if (s.State == gsStarted || s.State == gsSaved) block->HandlingFreeTick = GetTickCount();
    InterlockedExchange(&s.State, gsFree);
    InterlockedExchange(&s.ThreadId, 0);
    Tell();
}

void GuardianRequestFailed(DWORD threadId) {
    TGuardianSlot* s = SlotOf(threadId);
    if (!s || s->State != gsStarted) return;
    InterlockedExchange(&s->State, gsDying);
    Tell();
    Sleep(GuardianReportDeadlineMs);
}

bool GuardianTakeOverDying(EXCEPTION_POINTERS* info, DWORD waitMs) {
    if (!block || !info) return false;
    const LONG me = (LONG)GetCurrentThreadId();
    TGuardianSlot* slot = SlotOf((DWORD)me);
    if (!slot) {
        for (TGuardianSlot& s : block->Slots)
            if (InterlockedCompareExchange(&s.ThreadId, me, 0) == 0) {
                slot = &s;
                break;
            }
        if (!slot) return false;
        InterlockedIncrement(&slot->Serial);
    }
    slot->HandlerThreadId = (DWORD)me;
    slot->Exception = (uint32_t)(uintptr_t)info;  // EXCEPTION_POINTERS first, as in TGuardianException
    slot->ExceptObject = 0;
    slot->ExceptAddr = (uint32_t)(uintptr_t)info->ExceptionRecord->ExceptionAddress;
    slot->ExceptEsp = info->ContextRecord->Esp;
    slot->ExceptEbp = info->ContextRecord->Ebp;
    slot->Frozen = 0;
    slot->NoDump = 0;
    InterlockedExchange(&slot->State, gsDying);
    Tell();
    Sleep(waitMs);
    return true;
}
