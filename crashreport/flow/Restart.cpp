// Close and restart, and the new instance's side of the restart hand-over.
#include "flow/Restart.h"
#include "process/CrashConstants.h"

#include <stdint.h>
#include <string.h>

#include "flow/GuardianLink.h"
#include "flow/HandlingFlow.h"
#include "verUduzore.h"

namespace {

#pragma pack(push, 4)
struct TRestartHandOver {
    DWORD ParentPid;
    HANDLE MappingDup;     // valid in the new instance only
    int64_t History[ExceptionHistorySize];
};
#pragma pack(pop)
static_assert(sizeof(TRestartHandOver) == 88, "the hand-over block is 88 bytes");

std::string HandOverName(DWORD pid) { return "rezEzudarRestart" + verUduzore::IntToHexEx(pid, 1, '0'); }

uint64_t CreationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

}  // namespace

void CloseProgram() {
    GuardianAwaitDump();
    TerminateProcess(GetCurrentProcess(), CloseExitCode);
    ExitProcess(CloseExitCode);
}

void RestartProgram() {
    GuardianAwaitDump();
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // The executable's own path as the application name: the command line
    // alone can start another program when the path has blanks and no quotes.
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    const char* application = n > 0 && n < sizeof path ? path : nullptr;
    // CreateProcessA may write into the command line: give it a copy.
    std::string commandLine = GetCommandLineA();
    UINT exitCode = CloseExitCode;
    if (CreateProcessA(application, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                       &si, &pi)) {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(TRestartHandOver), HandOverName(pi.dwProcessId).c_str());
        if (mapping) {
            if (auto* block = (TRestartHandOver*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)) {
                block->ParentPid = GetCurrentProcessId();
                HANDLE dup = nullptr;
                DuplicateHandle(GetCurrentProcess(), mapping, pi.hProcess, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
                block->MappingDup = dup;
                memcpy(block->History, ExceptionTimes, sizeof block->History);
                UnmapViewOfFile(block);
            }
        }
        ResumeThread(pi.hThread);
        exitCode = RestartExitCode;
    }
    TerminateProcess(GetCurrentProcess(), exitCode);
    ExitProcess(exitCode);
}

void AcceptRestart() {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, HandOverName(GetCurrentProcessId()).c_str());
    if (!mapping) return;
    if (auto* block = (const TRestartHandOver*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        if (block->MappingDup) CloseHandle(block->MappingDup);
        if (HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, block->ParentPid)) {
            // A process id can be reused: wait only for a process that was
            // created before this one, which the predecessor was.
            uint64_t parentCreated = CreationTime(parent);
            uint64_t ownCreated = CreationTime(GetCurrentProcess());
            if (parentCreated != 0 && ownCreated != 0 && parentCreated <= ownCreated)
                WaitForSingleObject(parent, INFINITE);
            CloseHandle(parent);
        }
        memcpy(ExceptionTimes, block->History, sizeof ExceptionTimes);
        UnmapViewOfFile(block);
    }
    CloseHandle(mapping);
}
