// The thread registry read from outside.
#include "OutsideThreads.h"

#include <string.h>

#include <set>

#include "process/ReportTexts.h"
#include "verUduzore.h"

namespace guardian {

namespace {

// The program's layout (crashreport/process/ThreadRegistry.h): the header of
// its mapping, and entries of 12, 24 or 28 bytes in its process heap.
#pragma pack(push, 4)
struct TEntry {
    DWORD ThreadId;
    uint32_t Name, Next;
    uint32_t CreatorText, CreatorAddr, CreatorTid;  // blocks larger than 12 bytes
    uint32_t Handle;                               // blocks larger than 24 bytes
};
struct THeader {
    uint32_t WatchMutex, ListMutex, Head;
    LONG RefCount;
    uint32_t MappingHandle;
};
#pragma pack(pop)

const unsigned kMaxEntries = 65536;
const DWORD kListLockWaitMs = 50;

std::string Hex(uint32_t value) { return verUduzore::IntToHexEx(value, 1, '0'); }

// The heap does not tell the guardian an entry's size. An entry of this
// build's registry (28 bytes) keeps a handle of its thread: the entry counts
// as one with creator fields when that handle is, in the program, a thread
// handle of the entry's very thread; `ended` then tells whether the thread
// has ended. Other entries (made by older modules) are named without
// creator facts.
bool WholeEntry(HANDLE process, const TEntry& e, bool& ended) {
    ended = false;
    HANDLE h = nullptr;
    if (!e.Handle || !DuplicateHandle(process, (HANDLE)(uintptr_t)e.Handle, GetCurrentProcess(), &h,
                                      SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return false;
    const bool same = GetThreadId(h) == e.ThreadId;
    if (same) ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return same;
}

void CopyEntries(const TRemoteProcess& p, HANDLE process, uint32_t head, TRemoteRegistry& r) {
    std::set<uint32_t> visited, threads;
    for (uint32_t at = head, steps = 0; at && steps < kMaxEntries; ++steps) {
        if (!visited.insert(at).second) return;  // a loop
        TEntry e = {};
        if (!p.Read(at, &e, 12)) return;
        const uint32_t next = e.Next;
        bool whole = p.Read(at + 12, &e.CreatorText, 16), ended = false;
        whole = whole && WholeEntry(process, e, ended);
        // An ended thread's entry names nothing: its id may be another's now.
        // A thread has one entry; the first one found counts.
        if (!ended && threads.insert(e.ThreadId).second) {
            TRemoteThreadFacts f;
            f.ThreadId = e.ThreadId;
            f.Name = p.ReadText(e.Name);
            if (whole) {
                f.CreatorAddr = e.CreatorAddr;
                f.CreatorTid = e.CreatorTid;
                f.CreatorText = p.ReadText(e.CreatorText);
            }
            r.Entries.push_back(f);
        }
        at = next;
    }
}

}  // namespace

const TRemoteThreadFacts* TRemoteRegistry::Find(DWORD threadId) const {
    for (const TRemoteThreadFacts& f : Entries)
        if (f.ThreadId == threadId) return &f;
    return nullptr;
}

TRemoteRegistry ReadRemoteRegistry(const TRemoteProcess& p, HANDLE process, const TGuardianBlock& b) {
    TRemoteRegistry r;
    uint32_t view = 0;
    THeader header;
    if (!b.ThreadRegistryAddress || !p.ReadValue(b.ThreadRegistryAddress, view) || !view ||
        !p.ReadValue(view, header))
        return r;
    HANDLE lock = nullptr;
    if (!DuplicateHandle(process, (HANDLE)(uintptr_t)header.ListMutex, GetCurrentProcess(), &lock, SYNCHRONIZE,
                         FALSE, 0))
        return r;
    // Its owners hold it briefly; one suspended with it keeps it, and the
    // names then do without it.
    const DWORD wait = WaitForSingleObject(lock, kListLockWaitMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        r.Available = true;
        uint32_t head = 0;
        if (p.ReadValue(view + offsetof(THeader, Head), head)) CopyEntries(p, process, head, r);
        ReleaseMutex(lock);
    }
    CloseHandle(lock);
    return r;
}

std::string RemoteThreadName(const TRemoteRegistry& r, DWORD threadId, bool forced, uint32_t* creationAddr,
                             uint32_t* creatorTid) {
    if (creationAddr) *creationAddr = 0;
    if (creatorTid) *creatorTid = 0;
    std::string fallback = "thread " + Hex(threadId);
    const TRemoteThreadFacts* f = r.Available ? r.Find(threadId) : nullptr;
    if (!f) return fallback;
    if (creationAddr) *creationAddr = f->CreatorAddr;
    if (creatorTid) *creatorTid = f->CreatorTid;
    if (!forced && f->Name == "-") return "";
    if (!f->Name.empty() && f->Name != "-") return OneLine(f->Name) + " (" + Hex(threadId) + ")";
    if (!f->CreatorText.empty()) fallback += " (" + OneLine(f->CreatorText) + ")";
    return fallback;
}

std::vector<DWORD> ReadOwnThreads(const TRemoteProcess& p, const TGuardianBlock& b) {
    std::vector<DWORD> own;
    if (b.HandlingThreadId && b.HandlingThreadId != (uint32_t)-1) own.push_back(b.HandlingThreadId);
    if (!b.OwnThreadsAddress || !b.OwnThreadCount || b.OwnThreadCount > 1024) return own;
    std::vector<DWORD> table(b.OwnThreadCount);
    if (!p.Read(b.OwnThreadsAddress, table.data(), table.size() * sizeof(DWORD))) return own;
    for (DWORD id : table)
        if (id) own.push_back(id);
    return own;
}

}  // namespace guardian
