// The program's thread registry and its crash reporter's own threads, read
// from outside: the names and creators that the report gives each thread,
// and the threads it leaves out.
#pragma once
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "RemoteProcess.h"
#include "process/GuardianHandover.h"

namespace guardian {

struct TRemoteThreadFacts {
    DWORD ThreadId = 0;
    std::string Name, CreatorText;
    uint32_t CreatorAddr = 0, CreatorTid = 0;
};

// What the registry said, read under one holding of its list lock.
struct TRemoteRegistry {
    bool Available = false;  // the registry exists and its lock was had in time
    std::vector<TRemoteThreadFacts> Entries;
    const TRemoteThreadFacts* Find(DWORD threadId) const;
};

// Reads the registry of the program (process) through its view: the list
// lock is taken for at most 50 ms, as the program's report takes it (a lock
// kept by a thread that the guardian suspended leaves the names without
// it). Entries whose thread has ended are left out. Never raises.
TRemoteRegistry ReadRemoteRegistry(const TRemoteProcess& program, HANDLE process, const TGuardianBlock& block);

// The display name of a thread, as the program's report gives it: its
// registered name and id, or "thread " and the id (with the creator's class
// name); "" for a thread registered as "-" unless forced. The creation
// address and creator's id when the registry has them (else 0).
std::string RemoteThreadName(const TRemoteRegistry& registry, DWORD threadId, bool forced, uint32_t* creationAddr,
                             uint32_t* creatorTid);

// The crash reporter's own threads that run in the program now.
std::vector<DWORD> ReadOwnThreads(const TRemoteProcess& program, const TGuardianBlock& block);

}  // namespace guardian
