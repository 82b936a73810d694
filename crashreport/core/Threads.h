// Listing, opening, suspending and freezing the threads of the process.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

// Ids of all threads of this process, in the order the system lists them;
// empty when the list cannot be read. Uses the Toolhelp snapshot where
// kernel32 has it, else NtQuerySystemInformation.
std::vector<DWORD> EnumThreads();
// The two ways, for tests.
std::vector<DWORD> EnumThreadsToolhelp();
std::vector<DWORD> EnumThreadsNtQuery();

// A handle of the thread with the access asked for, or 0. Never raises.
HANDLE OpenThreadById(DWORD threadId, DWORD access);

// Suspends the thread only while holding both the registry's list lock and
// the "HookTThread" mutex (2 s each at most), so that it is never suspended
// while it holds either; otherwise (or without a registry) it stays running.
void SuspendThreadSafely(HANDLE thread);

// The "HookTThread" mutex's name: "HookTThread" + the process id in hexadecimal.
std::string HookThreadMutexName();

struct TExemptThread {
    DWORD ThreadId;
    HANDLE Handle;  // SYNCHRONIZE
};
// The threads the current freeze covers, and the threads that appeared while
// an earlier exception was handled and still run. Used only by the thread
// that processes an exception (and the mail code it calls): no lock.
extern std::vector<DWORD> FrozenThreadIds;
extern std::vector<TExemptThread> ExemptThreads;

// (true, true) freeze with a fresh thread list; (false, true) thaw and end the
// freeze (threads born meanwhile become exempt); (false, false) thaw the same
// threads for a while; (true, false) suspend them again. Never suspends the
// calling thread or an exempt one, and resumes only the threads it suspended.
// Each thread is kept suspended only when caught at a moment when it owns no
// heap lock and not the loader lock (the freezing thread goes on to allocate
// and to ask the loader); a thread not caught so within a hundred attempts is
// left running. A fault ends it silently.
void FreezeThreads(bool freeze, bool refresh);
// The heap probe that freezing uses to tell whether a suspended thread holds a
// heap's lock: a thread of the crash reporter (registered as "-"), started
// when the registry is attached and stopped when it is left.
bool StartFreezeProbe();
void StopFreezeProbe();
void AddExemptThread(DWORD threadId);
// Drops the exempt threads that have ended.
void PurgeExemptThreads();
// Closes the exempt threads' handles and empties the list (removal).
void ClearExemptThreads();
