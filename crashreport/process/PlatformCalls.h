// The system routines the crash path calls, looked up once.
//
// Looking a routine up (GetModuleHandle, GetProcAddress) takes the loader's
// lock. Once a freeze has begun, the lock may belong to a thread that the
// freeze has just suspended, and under Wine a thread that loads libraries in
// a loop keeps any other waiter out of it for as long as it runs (its
// critical sections are not fair). So everything the freeze, the thread
// listing, the composition and the thaw call by address is looked up here,
// at the registry's attach (installation), and kept for the process's life.
#pragma once
#include <windows.h>
#include <vector>
#include <stdint.h>

#include <tlhelp32.h>

struct TPlatformCalls {
    bool Ready;  // looked up (the fields below may still be nil: the system lacks them)
    HMODULE Kernel32, Ntdll;
    HANDLE(WINAPI* OpenThread)(DWORD access, BOOL inherit, DWORD id);
    LONG(WINAPI* NtOpenThread)(HANDLE*, DWORD, void*, void*);
    LONG(WINAPI* NtQuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
    HANDLE(WINAPI* CreateToolhelp32Snapshot)(DWORD, DWORD);
    BOOL(WINAPI* Thread32First)(HANDLE, THREADENTRY32*);
    BOOL(WINAPI* Thread32Next)(HANDLE, THREADENTRY32*);
    BOOL(WINAPI* GetDiskFreeSpaceExA)(const char*, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    BOOL(WINAPI* GlobalMemoryStatusEx)(MEMORYSTATUSEX*);
    // The terminal services' calls, loaded (for good) only in a remote session.
    BOOL(WINAPI* WTSQuerySessionInformationA)(HANDLE, DWORD, int, char**, DWORD*);
    void(WINAPI* WTSFreeMemory)(void*);
    intptr_t(__cdecl* GetCrtHeapHandle)();  // msvcrt's _get_heap_handle
    bool OldThreadRecords;
    // The window system was asked once (ThreadOwnsWindows may be asked while
    // other threads are frozen: its first use sets up the desktop window,
    // which can load the display driver).
    bool WindowsAsked;  // the system's thread records before Windows 2000
    // The images whose code enters the system: ntdll, and the window
    // system's call stubs (win32u, where the system has it; 0 otherwise).
    uint32_t NtdllLo, NtdllHi, Win32uLo, Win32uHi;
    // Where a thread stands while it waits for messages inside the window
    // system (the return of the stubs of GetMessage's, MsgWaitFor...'s and
    // WaitMessage's system calls); 0 for a stub not found in the usual form.
    // ntdll's RtlEnterCriticalSection: a return address inside it on a
    // stopped thread's stack tells a thread waiting for a critical section.
    uint32_t EnterCriticalSectionLo, EnterCriticalSectionHi;
    static const unsigned kMessageWaits = 4;
    uint32_t MessageWaitReturns[kMessageWaits];
};

// Looks everything up the first time (takes the loader's lock then: call it
// before any thread is suspended; the registry's attach does). Thread-safe;
// never raises.
void PreparePlatformCalls();
// Whether the thread has a top-level window (the window system's answer;
// false where it was never asked at preparation). Never enters the loader
// once prepared.
bool ThreadOwnsWindows(DWORD threadId);
// The ids of this process's threads that have a top-level window, sorted,
// from one listing of the desktop's windows (asking each thread costs a
// listing per thread); empty where the window system was never asked at
// preparation. Allocates: call it before any thread is suspended.
std::vector<DWORD> ThreadsOwningWindows();

// What was looked up. Before PreparePlatformCalls all of it is nil: the
// callers then do without (no listing, no opening), never look anything up
// on the crash path.
const TPlatformCalls& PlatformCalls();

// The 8 bytes that end at a stopped thread's instruction pointer read as a
// system call's return: a return (ret / ret n) just after the call into the
// kernel: call edx, call [edx] (Wine and the older systems' stubs), call
// fs:[0xC0] (32-bit code on 64-bit systems), sysenter or int 2e.
bool IsSystemCallReturn(const unsigned char* bytes);
