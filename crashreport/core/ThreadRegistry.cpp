/*
 * Keeps a list of threads, each with its name, creator and an open handle, shared by the modules
 * of one process. The list's header lives in a file mapping named after the process id;
 * AttachThreadRegistry creates or joins it and counts its users in RefCount. SetThreadInfo adds,
 * merges or removes an entry under the header's list mutex, then sweeps out ended threads.
 * DetachThreadRegistry gives up the view, and the last user also closes the shared handles.
 */
#include "core/ThreadRegistry.h"
#include <string.h>
#include "core/Threads.h"
#include "verUduzore.h"

TThreadRegistryHeader* ThreadRegistry;
bool ThreadRegistryViewFails;

namespace {

// SYNCHRONIZE lets the clean-up in SetThreadInfo wait on the handle to see that the thread has
// ended.
const DWORD kEntryRights = SYNCHRONIZE | THREAD_QUERY_INFORMATION;

// Only n bytes are copied, as the zeroed block supplies the terminator: "abc" takes 4 bytes. Null
// gives an empty text, a failed allocation null.
char* NewText(const char* s) {
    size_t n = s ? strlen(s) : 0;
    char* p = (char*)LocalAlloc(LMEM_ZEROINIT, n + 1);
    if (p && n) memcpy(p, s, n);
    return p;
}

bool Empty(const char* s) { return !s || !*s; }

// The list lock, released on every path.
struct ListLock {
    HANDLE mutex;
    explicit ListLock(HANDLE m) : mutex(m) { WaitForSingleObject(mutex, INFINITE); }
    ~ListLock() { ReleaseMutex(mutex); }
};

}  // namespace

std::string ThreadRegistryName() {
    return "rezEzudarThreadNameBuf" + verUduzore::IntToHexEx((uint32_t)GetCurrentProcessId(), 1, '0');
}

TRegistryAttach AttachThreadRegistry() {
    std::string name = ThreadRegistryName();
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(TThreadRegistryHeader), name.c_str());
    // Read before a later call can overwrite it: with a valid handle, nonzero means joining and
    // zero means this call created the mapping.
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
        StartFreezeProbe();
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
    // Set before the main thread is named, since SetThreadInfo returns at once while this is null.
    ThreadRegistry = view;
    std::vector<DWORD> threads = EnumThreads();
    if (!threads.empty()) SetThreadName(threads[0], "main thread");
    StartFreezeProbe();
    return raCreated;
}

void DetachThreadRegistry() {
    TThreadRegistryHeader* view = ThreadRegistry;
    if (!view) return;
    StopFreezeProbe();
    bool last = InterlockedDecrement(&view->RefCount) == 0;
    // An empty name with creator address 0 removes this thread's entry; it has to run before
    // ThreadRegistry is cleared.
    if (last) SetThreadInfo(GetCurrentThreadId(), 0, "", "", 0, 0);
    ThreadRegistry = nullptr;
    // A thread of this module may be inside SetThreadInfo right now: let it
    // finish with the list before its mutex is closed and its view unmapped.
    DWORD wait = WaitForSingleObject(view->ListMutex, 2000);
    // Both results make this thread the mutex's owner; after a timeout there is nothing to
    // release.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(view->ListMutex);
    if (last) {
        CloseHandle(view->MappingHandle);
        CloseHandle(view->WatchMutex);
        CloseHandle(view->ListMutex);
    }
    UnmapViewOfFile(view);
}

void SetThreadInfo(DWORD threadId, HANDLE threadHandle, const char* name, const char* creatorText,
                   DWORD creatorAddr, DWORD creatorTid) {
    TThreadRegistryHeader* reg = ThreadRegistry;
    if (!reg) return;
    ListLock lock(reg->ListMutex);
    // Without a name or a creator address the call is a removal; creator text alone does not keep
    // an entry.
    const bool keep = !Empty(name) || creatorAddr != 0;
    std::string newName = name ? name : "", newCreator = creatorText ? creatorText : "";
    HANDLE handle = nullptr;

    // Unlink the thread's old entry, taking over what the caller left empty.
    for (TThreadRegistryEntry** link = &reg->Head; *link; link = &(*link)->Next) {
        TThreadRegistryEntry* old = *link;
        if (old->ThreadId != threadId) continue;
        *link = old->Next;
        // Entries can differ in size: one of 12 bytes has no creator fields, one of 24 no handle,
        // so these are touched only when the size covers them.
        SIZE_T size = EntrySize(old);
        if (keep) {
            if (newName.empty() && old->Name) newName = old->Name;
            if (size > 12) {
                if (newCreator.empty() && old->CreatorText) newCreator = old->CreatorText;
                if (creatorAddr == 0) creatorAddr = old->CreatorAddr;
                if (creatorTid == 0) creatorTid = old->CreatorTid;
            }
        }
        // The old handle passes to the new entry or, on removal, is closed below; threadHandle is
        // duplicated only when there is none.
        if (size > 24) handle = old->Handle;
        if (old->Name) LocalFree(old->Name);
        if (size > 12 && old->CreatorText) LocalFree(old->CreatorText);
        LocalFree(old);
        break;
    }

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
                e->ThreadId = threadId;
                e->Name = NewText(newName.c_str());
                e->CreatorText = NewText(newCreator.c_str());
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

    // Clean-up: the first entry of an ended thread goes through a nested call,
    // which in turn removes the next one; the list lock is re-entrant.
    for (TThreadRegistryEntry* e = reg->Head; e; e = e->Next) {
        if (EntrySize(e) > 24 && e->Handle && WaitForSingleObject(e->Handle, 0) == WAIT_OBJECT_0) {
            // The nested call frees e, so the loop must stop here instead of reading e->Next.
            SetThreadInfo(e->ThreadId, 0, "", "", 0, 0);
            break;
        }
    }
}

void SetThreadName(DWORD threadId, const char* name) { SetThreadInfo(threadId, 0, name, "", 0, 0); }
