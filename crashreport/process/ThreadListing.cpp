#include "process/ThreadListing.h"
#include <tlhelp32.h>
#include <winternl.h>
#include <stddef.h>
#include <string.h>
#include "ProcessView.h"
#include "process/PlatformCalls.h"

namespace {

// The records as the oldest systems that have them know them: a thread entry
// of 28 bytes (the size asked for), and the process list of
// NtQuerySystemInformation, each process's record followed by its threads'
// (the record is 0x30 bytes shorter before Windows 2000: no I/O counters).
const DWORD kThreadEntrySize = 28;
const ULONG kSystemProcessInformation = 5;
const size_t kThreadCountAt = 4, kProcessIdAt = 0x44;
const size_t kThreadIdsAt = 0xDC, kThreadIdsAtNt4 = 0xAC, kThreadRecordSize = 64;
static_assert(sizeof(THREADENTRY32) == kThreadEntrySize, "THREADENTRY32");
static_assert(SystemProcessInformation == kSystemProcessInformation, "SystemProcessInformation");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NumberOfThreads) == kThreadCountAt, "NumberOfThreads");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == kProcessIdAt, "UniqueProcessId");
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) + offsetof(SYSTEM_THREAD_INFORMATION, ClientId) +
                      offsetof(CLIENT_ID, UniqueThread) == kThreadIdsAt,
              "the first thread's id");
static_assert(kThreadIdsAt - kThreadIdsAtNt4 == sizeof(IO_COUNTERS), "the record without its I/O counters");
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == kThreadRecordSize, "SYSTEM_THREAD_INFORMATION");

}  // namespace

// The system's routines are looked up once, before any freeze (PlatformCalls.h).
std::vector<DWORD> EnumThreadsToolhelp() {
    std::vector<DWORD> ids;
    const TPlatformCalls& calls = PlatformCalls();
    auto snapshot = calls.CreateToolhelp32Snapshot;
    auto first = calls.Thread32First, next = calls.Thread32Next;
    if (!snapshot || !first || !next) return ids;
    HANDLE snap = snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te;
    memset(&te, 0, sizeof te);
    te.dwSize = kThreadEntrySize;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = first(snap, &te); ok; ok = next(snap, &te)) {
        if (te.th32OwnerProcessID == self) ids.push_back(te.th32ThreadID);
        te.dwSize = kThreadEntrySize;
    }
    CloseHandle(snap);
    return ids;
}

std::vector<DWORD> EnumThreadsNtQuery() {
    std::vector<DWORD> ids;
    auto query = PlatformCalls().NtQuerySystemInformation;
    if (!query) return ids;
    const ULONG kProcessInformation = kSystemProcessInformation;
    ULONG needed = 0;
    query(kProcessInformation, nullptr, 0, &needed);
    char* buf = nullptr;
    LONG status = -1;
    if (needed) {
        ULONG size = needed * 2;
        buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
        if (buf) status = query(kProcessInformation, buf, size, nullptr);
    } else {
        for (ULONG size = 128 * 1024; size <= 4 * 1024 * 1024; size *= 2) {
            if (buf) LocalFree(buf);
            buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
            if (!buf) break;
            status = query(kProcessInformation, buf, size, nullptr);
            if (status == 0) break;
        }
    }
    if (buf && status == 0) {
        // Entries are not necessarily aligned: read every field by copying.
        const size_t threadIds = PlatformCalls().OldThreadRecords ? kThreadIdsAtNt4 : kThreadIdsAt;
        DWORD self = GetCurrentProcessId();
        for (size_t at = 0;;) {
            char* entry = buf + at;
            DWORD pid, count, next;
            memcpy(&pid, entry + kProcessIdAt, 4);
            memcpy(&count, entry + kThreadCountAt, 4);
            if (pid == self) {
                for (DWORD i = 0; i < count; ++i) {
                    DWORD id;
                    memcpy(&id, entry + threadIds + kThreadRecordSize * i, 4);
                    ids.push_back(id);
                }
                break;
            }
            memcpy(&next, entry, 4);
            if (next == 0) break;
            at += next;
        }
    }
    if (buf) LocalFree(buf);
    return ids;
}

namespace {
// Which listing EnumThreads uses. The system-information call lists the same
// threads as the snapshot in a fraction of its time (the snapshot copies the
// whole system's process and thread lists into a mapping of its own), but its
// records have changed shape between systems: it is taken only once both
// listings have given the same threads in the same order in this process.
enum : LONG { tlUndecided, tlNtQuery, tlToolhelp };
volatile LONG threadListing = tlUndecided;

// Threads may come and go between the two listings: a few tries at each
// of the first calls, until the listings agree or give different threads
// with nothing changing in between.
volatile LONG listingChoices;
const LONG kListingChoices = 8;

LONG ChooseThreadListing() {
    if (!PlatformCalls().CreateToolhelp32Snapshot) return tlNtQuery;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<DWORD> toolhelp = EnumThreadsToolhelp();
        std::vector<DWORD> nt = EnumThreadsNtQuery();
        if (nt.empty()) return tlToolhelp;
        if (nt == toolhelp) return tlNtQuery;
        // The same snapshot before and after a system-information listing
        // that differs from it: the two really differ.
        if (EnumThreadsToolhelp() == toolhelp) return tlToolhelp;
    }
    return InterlockedIncrement(&listingChoices) >= kListingChoices ? tlToolhelp : tlUndecided;
}
}  // namespace

std::vector<DWORD> EnumThreads() {
    LONG listing = threadListing;
    if (listing == tlUndecided) {
        listing = ChooseThreadListing();
        InterlockedExchange(&threadListing, listing);
    }
    if (listing == tlNtQuery) {  // (undecided: the snapshot this time)
        std::vector<DWORD> ids = EnumThreadsNtQuery();
        if (!ids.empty() || !PlatformCalls().CreateToolhelp32Snapshot) return ids;
    }
    return EnumThreadsToolhelp();
}

bool EnumThreadsUsesSystemInformation() {
    for (int call = 0; threadListing == tlUndecided && call < kListingChoices; ++call) EnumThreads();
    return threadListing == tlNtQuery;
}

namespace {
HANDLE OpenThreadByIdUnguarded(DWORD threadId, DWORD access) {
    const TPlatformCalls& calls = PlatformCalls();
    if (calls.OpenThread) return calls.OpenThread(access, FALSE, threadId);
    // Systems without OpenThread: ntdll's NtOpenThread with a client id.
    auto ntOpen = calls.NtOpenThread;
    if (!ntOpen) return nullptr;
    DWORD attributes[6] = {24, 0, 0, 0, 0, 0};
    DWORD clientId[2] = {0, threadId};
    HANDLE h = nullptr;
    return ntOpen(&h, access, attributes, clientId) == 0 ? h : nullptr;
}
}  // namespace

namespace {
struct TOpening {
    DWORD ThreadId, Access;
    HANDLE Handle;
};
}  // namespace

HANDLE OpenThreadById(DWORD threadId, DWORD access) {
    // Under the light guard: the freeze opens threads, and a fault's
    // exception object would name the module (the loader's lock).
    TOpening o{threadId, access, nullptr};
    if (!ProcessView::GuardedCall(
            [](void* p) {
                TOpening& o = *static_cast<TOpening*>(p);
                o.Handle = OpenThreadByIdUnguarded(o.ThreadId, o.Access);
            },
            &o))
        return nullptr;
    return o.Handle;
}
