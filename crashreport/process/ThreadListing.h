// Listing and opening the threads of the process: the lowest layer of the
// thread code, used by the thread registry and by the freeze.
#pragma once
#include <windows.h>
#include <vector>

// Ids of all threads of this process, in the order the system lists them;
// empty when the list cannot be read. Uses NtQuerySystemInformation (a
// fraction of the snapshot's cost) once it has listed the same threads in the
// same order as the Toolhelp snapshot, which the first call finds out (or,
// while threads come and go, one of the first few); else the snapshot where
// kernel32 has it. That call costs both listings.
std::vector<DWORD> EnumThreads();
// The two ways, for tests and benchmarks.
std::vector<DWORD> EnumThreadsToolhelp();
std::vector<DWORD> EnumThreadsNtQuery();
// Whether EnumThreads lists through NtQuerySystemInformation.
bool EnumThreadsUsesSystemInformation();

// A handle of the thread with the access asked for, or 0. Never raises.
HANDLE OpenThreadById(DWORD threadId, DWORD access);
