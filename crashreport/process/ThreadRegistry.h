// The process-wide thread registry: a name and the creator of each thread,
// shared by every module of the process that carries a crash reporter.
//
// The list head lives in a 20-byte named mapping ("rezEzudarThreadNameBuf"
// followed by the process id as IntToHexEx renders it), so that every module
// finds the same list; the entries are LocalAlloc blocks of the process heap,
// which any module may free. The list lock (ListMutex) guards every read and
// change; it is re-entrant for its owner.
#pragma once
#include <windows.h>
#include <string>

#pragma pack(push, 4)
struct TThreadRegistryEntry {
    DWORD ThreadId;
    char* Name;                  // LocalAlloc block, NUL-terminated; "" when unnamed
    TThreadRegistryEntry* Next;
    // The fields below exist only in blocks larger than 12 bytes ...
    char* CreatorText;           // class name of the thread object behind the thread, or ""
    DWORD CreatorAddr;           // code address in the creating code, 0 = unknown
    DWORD CreatorTid;            // id of the creating thread, 0 = unknown
    // ... and this one only in blocks larger than 24 bytes.
    HANDLE Handle;               // SYNCHRONIZE | THREAD_QUERY_INFORMATION, tells that the thread ended
};
struct TThreadRegistryHeader {
    HANDLE WatchMutex;           // owned by the running hang watcher for its whole life
    HANDLE ListMutex;            // the list lock
    TThreadRegistryEntry* Head;
    volatile LONG RefCount;      // attached modules; interlocked changes only
    HANDLE MappingHandle;        // the creating module's handle, open until the last detach
};
#pragma pack(pop)
static_assert(sizeof(TThreadRegistryEntry) == 28, "registry entries are 28 bytes");
static_assert(sizeof(TThreadRegistryHeader) == 20, "the registry header is 20 bytes");

// Every walk over the list stops after this many entries: a list damaged
// into a loop must not hold its lock for ever.
const unsigned kMaxRegistryEntries = 65536;

// This module's view of the header; nil while not attached.
extern TThreadRegistryHeader* ThreadRegistry;

// "rezEzudarThreadNameBuf" + the process id in hexadecimal.
std::string ThreadRegistryName();

enum TRegistryAttach {
    raCreated,    // this module created the registry (RefCount 1, "main thread" registered)
    raJoined,     // it existed already; RefCount incremented
    raNoMapping,  // the mapping could be neither created nor opened
    raNoView,     // the mapping exists but could not be mapped
};
// What is started with this module's attach and stopped at its detach: the
// freeze's helper threads (Threads.h fills it in; the registry itself knows
// nothing of the freeze). Either may be nil.
struct TRegistryCompanions {
    bool (*Attached)();  // after the attach, the registry usable
    void (*Leaving)();   // before the detach, the registry still usable
};
extern TRegistryCompanions RegistryCompanions;

// Creates or joins the registry. The caller (the installer) decides what a
// failure means; on failure nothing is attached.
TRegistryAttach AttachThreadRegistry();
// For tests: mapping the view fails as when the address space is exhausted.
extern bool ThreadRegistryViewFails;
// Leaves the registry; the last module to leave removes its own thread's
// entry and closes the mapping and both mutexes. Nothing when not attached.
void DetachThreadRegistry();

// Adds, updates or removes the entry of a thread (see the rules in the .cpp).
// An empty name with creator address 0 removes the entry. Nothing happens
// when the registry is not attached. Waits for the list lock without limit.
// Entries of threads that have ended go when a call finds the list twice as
// long as its last clean-up left it (64 at least): a call's cost
// does not grow with the number of threads, and the list holds at most about
// twice the live ones. Until then readers that list threads leave them out
// (EntryThreadEnded).
void SetThreadInfo(DWORD threadId, HANDLE threadHandle, const char* name, const char* creatorText,
                   DWORD creatorAddr, DWORD creatorTid);
// SetThreadInfo(id, 0, name, "", 0, 0): an empty name removes the entry.
void SetThreadName(DWORD threadId, const char* name);

// Whether the entry (of `size` bytes, see EntrySize) belongs to a thread that
// has ended: only entries with a handle can tell. Call it with the list lock
// held, or on a copy of the entry.
bool EntryThreadEnded(const TThreadRegistryEntry* e, SIZE_T size);

// The size of an entry block as the heap reports it (12, 24 or 28 bytes).
inline SIZE_T EntrySize(const TThreadRegistryEntry* e) { return LocalSize((HLOCAL)e); }
