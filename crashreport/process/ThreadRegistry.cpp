#include "process/ThreadRegistry.h"
#include <string.h>
#include "process/CrashConstants.h"
#include "process/ThreadListing.h"
#include "System.h"
#include "verUduzore.h"

TThreadRegistryHeader* ThreadRegistry;
bool ThreadRegistryViewFails;

namespace {

const DWORD kEntryRights = SYNCHRONIZE | THREAD_QUERY_INFORMATION;

char* NewText(const char* s) {
    size_t n = s ? strlen(s) : 0;
    char* p = (char*)LocalAlloc(LMEM_ZEROINIT, n + 1);
    if (p && n) memcpy(p, s, n);
    return p;
}

bool Empty(const char* s) { return !s || !*s; }


}  // namespace

std::string ThreadRegistryName() {
    return "rezEzudarThreadNameBuf" + verUduzore::IntToHexEx((uint32_t)GetCurrentProcessId(), 1, '0');
}

TRegistryAttach AttachThreadRegistry() {
    std::string name = ThreadRegistryName();
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(TThreadRegistryHeader), name.c_str());
    DWORD error = GetLastError();
    if (!mapping) return raNoMapping;
    TThreadRegistryHeader* view = ThreadRegistryViewFails
                                      ? nullptr
                                      : (TThreadRegistryHeader*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (error != 0) {
        // It existed already: another module of this process created it.
        CloseHandle(mapping);
        if (!view) return raNoView;
        InterlockedIncrement(&view->RefCount);
        ThreadRegistry = view;
        if (RegistryCompanions.Attached) RegistryCompanions.Attached();
        return raJoined;
    }
    if (!view) {
        CloseHandle(mapping);
        return raNoView;
    }
    view->RefCount = 1;
    view->WatchMutex = CreateMutexA(nullptr, FALSE, nullptr);
    view->ListMutex = CreateMutexA(nullptr, FALSE, nullptr);
    view->Head = nullptr;
    view->MappingHandle = mapping;  // left open: it keeps the block in existence
    ThreadRegistry = view;
    std::vector<DWORD> threads = EnumThreads();
    if (!threads.empty()) SetThreadName(threads[0], "main thread");
    if (RegistryCompanions.Attached) RegistryCompanions.Attached();
    return raCreated;
}

void DetachThreadRegistry() {
    TThreadRegistryHeader* view = ThreadRegistry;
    if (!view) return;
    if (RegistryCompanions.Leaving) RegistryCompanions.Leaving();
    bool last = InterlockedDecrement(&view->RefCount) == 0;
    if (last) SetThreadInfo(GetCurrentThreadId(), 0, "", "", 0, 0);
    ThreadRegistry = nullptr;
    // A thread of this module may be inside SetThreadInfo right now: let it
    // finish with the list before its mutex is closed and its view unmapped.
    DWORD wait = WaitForSingleObject(view->ListMutex, RegistryLockWaitMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(view->ListMutex);
    if (last) {
        CloseHandle(view->MappingHandle);
        CloseHandle(view->WatchMutex);
        CloseHandle(view->ListMutex);
    }
    UnmapViewOfFile(view);
}

namespace {

void FreeEntry(TThreadRegistryEntry* e, SIZE_T size) {
    if (e->Name) LocalFree(e->Name);
    if (size > 12 && e->CreatorText) LocalFree(e->CreatorText);
    LocalFree(e);
}

// Clean-up of the entries of threads that have ended. Asking the system
// whether a thread has ended costs a call into it per entry; asking about
// every entry at every registration made each thread's creation and end cost
// as much as there were threads. Entries of threads that end through our
// wrappers are removed at their end, so ended entries are the few others
// (threads named but never wrapped, threads ended by ExitThread or
// TerminateThread): the whole list is asked about only when a call's walk
// finds it as long as sweepAtLength, which is then set to twice what the sweep
// left (at least kSweepMinimum). A sweep's cost is thus paid for by as many
// insertions as it asks about, and the list holds at most about twice the
// entries it had at its shortest since the last sweep, or 64. Until an ended entry goes, readers that list threads leave it
// out (EntryThreadEnded). Per module: several copies of the crash reporter
// each sweep by their own count.
const unsigned kSweepMinimum = 64;
unsigned sweepAtLength = kSweepMinimum;

// Which of up to MAXIMUM_WAIT_OBJECTS entries (a run of the list) belong to
// threads that have ended. The system is asked about all their handles at
// once, and again past each one it names as ended: with none ended (the
// usual case: threads that end through our wrappers remove their own
// entries) one call answers for the whole run, where asking entry by entry
// cost a call each. A handle it refuses (a damaged entry) makes it ask
// entry by entry.
void FindEnded(TThreadRegistryEntry* const* run, unsigned n, bool* ended) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    unsigned of[MAXIMUM_WAIT_OBJECTS], k = 0;
    for (unsigned i = 0; i < n; ++i) {
        ended[i] = false;
        if (EntrySize(run[i]) > 24 && run[i]->Handle) handles[k] = run[i]->Handle, of[k++] = i;
    }
    for (unsigned from = 0; from < k;) {
        const DWORD r = WaitForMultipleObjects(k - from, handles + from, FALSE, 0);
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + (k - from)) {
            ended[of[from + (r - WAIT_OBJECT_0)]] = true;
            from += r - WAIT_OBJECT_0 + 1;
        } else if (r == WAIT_TIMEOUT) {
            return;
        } else {
            for (; from < k; ++from) ended[of[from]] = EntryThreadEnded(run[of[from]], EntrySize(run[of[from]]));
        }
    }
}

// Removes every entry whose thread has ended; returns how many entries are
// left. The walk stops after kMaxRegistryEntries steps or at an entry met
// again (Brent's way, as in SetThreadInfoLocked); an entry removed may be
// the remembered one: it is only compared, never read again. The entries
// are judged in runs of MAXIMUM_WAIT_OBJECTS (FindEnded).
unsigned SweepEnded(TThreadRegistryHeader* reg) {
    unsigned steps = 0, power = 1, left = 0;
    const TThreadRegistryEntry* mark = nullptr;
    TThreadRegistryEntry* run[MAXIMUM_WAIT_OBJECTS];
    bool ended[MAXIMUM_WAIT_OBJECTS];
    for (TThreadRegistryEntry** link = &reg->Head; *link && *link != mark && steps < kMaxRegistryEntries;) {
        // The run: the entries from `link` on, as the walk meets them.
        // An entry met twice within a run (a list damaged into a short loop)
        // ends the sweep after this run: an entry freed in it must not be
        // reached again.
        unsigned n = 0;
        bool looped = false;
        for (TThreadRegistryEntry* const* at = link; n < MAXIMUM_WAIT_OBJECTS && *at && *at != mark &&
                                                     steps < kMaxRegistryEntries && !looped;
             ++steps) {
            TThreadRegistryEntry* e = *at;
            for (unsigned i = 0; i < n && !looped; ++i) looped = run[i] == e;
            if (looped) break;
            if (steps + 1 == power) mark = e, power *= 2;
            run[n++] = e;
            at = &e->Next;
        }
        FindEnded(run, n, ended);
        for (unsigned i = 0; i < n; ++i) {
            TThreadRegistryEntry* e = *link;  // run[i]: the run's entries follow each other
            if (!ended[i]) {
                link = &e->Next;
                ++left;
                continue;
            }
            *link = e->Next;
            CloseHandle(e->Handle);
            FreeEntry(e, EntrySize(e));
        }
        if (looped) break;
    }
    return left;
}

// The work of SetThreadInfo, with the list lock held. It holds nothing that
// a fault would leave behind (no destructors run when one unwinds it): the
// texts are copied from the caller's arguments or the old entry straight
// into the new entry's blocks, before the old entry is freed.
void SetThreadInfoLocked(TThreadRegistryHeader* reg, DWORD threadId, HANDLE threadHandle, const char* name,
                         const char* creatorText, DWORD creatorAddr, DWORD creatorTid) {
    const bool keep = !Empty(name) || creatorAddr != 0;
    HANDLE handle = nullptr;
    bool inserted = false;

    // Unlink the thread's old entry; what the caller left empty is taken over
    // from it.
    TThreadRegistryEntry* old = nullptr;
    SIZE_T oldSize = 0;
    // Both walks stop after kMaxRegistryEntries steps, or at an entry met
    // again (Brent's way: one remembered entry, moved on at every power of
    // two), so that a list damaged into a loop costs about its length, not
    // the bound (the clean-up asks the system about every entry it passes).
    unsigned steps = 0, power = 1;
    const TThreadRegistryEntry* mark = nullptr;
    for (TThreadRegistryEntry** link = &reg->Head; *link && *link != mark && steps < kMaxRegistryEntries;
         link = &(*link)->Next, ++steps) {
        if (steps + 1 == power) mark = *link, power *= 2;
        if ((*link)->ThreadId != threadId) continue;
        old = *link;
        *link = old->Next;
        oldSize = EntrySize(old);
        break;
    }
    const bool walkedAll = !old;  // then steps is the list's length
    // An entry left by a thread that has ended, under the id the system has
    // since given to another thread, lends it nothing: neither its name, its
    // creator nor its handle (which would make the new thread look ended).
    if (old && keep && oldSize > 24 && EntryThreadEnded(old, oldSize)) {
        CloseHandle(old->Handle);
        old->Handle = nullptr;
        FreeEntry(old, oldSize);
        old = nullptr;
    }
    const char* newName = name ? name : "";
    const char* newCreator = creatorText ? creatorText : "";
    if (old && keep) {
        if (!*newName && old->Name) newName = old->Name;
        if (oldSize > 12) {
            if (!*newCreator && old->CreatorText) newCreator = old->CreatorText;
            if (creatorAddr == 0) creatorAddr = old->CreatorAddr;
            if (creatorTid == 0) creatorTid = old->CreatorTid;
        }
    }
    if (old && oldSize > 24) handle = old->Handle;

    if (keep) {
        if (!handle) {
            if (threadHandle)
                DuplicateHandle(GetCurrentProcess(), threadHandle, GetCurrentProcess(), &handle, kEntryRights,
                                FALSE, 0);
            else
                handle = OpenThreadById(threadId, kEntryRights);
        }
        // A thread that cannot be opened to notice its end gets no entry.
        if (handle) {
            TThreadRegistryEntry* e = (TThreadRegistryEntry*)LocalAlloc(LMEM_ZEROINIT, sizeof *e);
            if (e) {
                inserted = walkedAll;
                e->ThreadId = threadId;
                e->Name = NewText(newName);
                e->CreatorText = NewText(newCreator);
                e->CreatorAddr = creatorAddr;
                e->CreatorTid = creatorTid;
                e->Handle = handle;
                e->Next = reg->Head;
                reg->Head = e;
            } else {
                CloseHandle(handle);
            }
        }
    } else if (handle) {
        CloseHandle(handle);
    }
    if (old) FreeEntry(old, oldSize);

    // steps: the list's length when the walk went to its end, else the
    // place of the thread's old entry (a length the list has at least).
    const unsigned length = steps + (inserted ? 1 : 0);
    if (length >= sweepAtLength) {
        const unsigned left = SweepEnded(reg);
        sweepAtLength = left * 2 > kSweepMinimum ? left * 2 : kSweepMinimum;
    } else if (walkedAll && length * 4 < sweepAtLength) {
        // The list has shrunk since (its threads ended through the
        // wrappers): the next sweep comes when it has doubled from here.
        sweepAtLength = length * 2 > kSweepMinimum ? length * 2 : kSweepMinimum;
    }
}

}  // namespace

void SetThreadInfo(DWORD threadId, HANDLE threadHandle, const char* name, const char* creatorText,
                   DWORD creatorAddr, DWORD creatorTid) {
    TThreadRegistryHeader* reg = ThreadRegistry;
    if (!reg) return;
    HANDLE listLock = reg->ListMutex;
    WaitForSingleObject(listLock, INFINITE);
    // A fault in a damaged entry goes on to the caller's guard; the lock must
    // not stay with this thread (every later caller would wait for ever).
    System::TryFinally([&] { SetThreadInfoLocked(reg, threadId, threadHandle, name, creatorText, creatorAddr, creatorTid); },
                       [&] { ReleaseMutex(listLock); });
}

void SetThreadName(DWORD threadId, const char* name) { SetThreadInfo(threadId, 0, name, "", 0, 0); }

bool EntryThreadEnded(const TThreadRegistryEntry* e, SIZE_T size) {
    return size > 24 && e->Handle && WaitForSingleObject(e->Handle, 0) == WAIT_OBJECT_0;
}
