// The thread registry: one list for every module of the process, entries kept
// and rewritten by the rules of SetThreadInfo.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include <vector>
#include "System.h"
#include "report/BugReport.h"
#include "verUduzore.h"

namespace {

const TThreadRegistryEntry* Find(DWORD id) {
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next)
        if (e->ThreadId == id) return e;
    return nullptr;
}

DWORD WINAPI Park(void* event) {
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 0;
}

// A thread that waits for its event; ended (and joined) by the destructor.
struct Parked {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Park, go, 0, &id);
    void End() {
        if (!thread) return;
        SetEvent(go);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        thread = nullptr;
    }
    ~Parked() { End(); CloseHandle(go); }
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AttachThreadRegistry(), raCreated); }
    void TearDown() override { DetachThreadRegistry(); }
};

}  // namespace

TEST(RegistryName, IsTheBaseNameAndTheHexadecimalProcessId) {
    char expected[64];
    wsprintfA(expected, "rezEzudarThreadNameBuf$%lX", GetCurrentProcessId());
    EXPECT_EQ(ThreadRegistryName(), expected);
}

TEST_F(Registry, TheCreatorRegistersTheFirstThreadAsMainThread) {
    EXPECT_EQ(ThreadRegistry->RefCount, 1);
    DWORD first = EnumThreads().at(0);
    const TThreadRegistryEntry* e = Find(first);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Name, "main thread");
    EXPECT_EQ(EntrySize(e), 28u);
}

TEST_F(Registry, RenamingKeepsCreatorDataAndCreatorDataKeepsTheName) {
    Parked t;
    SetThreadInfo(t.id, t.thread, "", "TWorker", 0x401234, 77);
    const TThreadRegistryEntry* e = Find(t.id);
    ASSERT_NE(e, nullptr);
    HANDLE handle = e->Handle;
    SetThreadName(t.id, "renamed");
    e = Find(t.id);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Name, "renamed");
    EXPECT_STREQ(e->CreatorText, "TWorker");
    EXPECT_EQ(e->CreatorAddr, 0x401234u);
    EXPECT_EQ(e->CreatorTid, 77u);
    EXPECT_EQ(e->Handle, handle);
    SetThreadInfo(t.id, 0, "", "TOther", 0x405000, 0);
    e = Find(t.id);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Name, "renamed");
    EXPECT_STREQ(e->CreatorText, "TOther");
    EXPECT_EQ(e->CreatorTid, 77u);
}

TEST_F(Registry, NamingDashThenEmptyLeavesNoEntryEvenWithCreatorData) {
    Parked t;
    SetThreadInfo(t.id, t.thread, "", "TWorker", 0x401234, 77);
    SetThreadName(t.id, "-");
    ASSERT_NE(Find(t.id), nullptr);
    SetThreadName(t.id, "");
    EXPECT_EQ(Find(t.id), nullptr);
}

// An entry put at the list's head by hand, as another module would: the
// thread id, a name and a handle of our choice.
TThreadRegistryEntry* Inject(DWORD id, const char* name, HANDLE handle) {
    TThreadRegistryEntry* e = (TThreadRegistryEntry*)LocalAlloc(LMEM_ZEROINIT, 28);
    e->ThreadId = id;
    e->Name = (char*)LocalAlloc(LMEM_ZEROINIT, lstrlenA(name) + 1);
    lstrcpyA(e->Name, name);
    e->CreatorText = (char*)LocalAlloc(LMEM_ZEROINIT, 1);
    e->Handle = handle;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    e->Next = ThreadRegistry->Head;
    ThreadRegistry->Head = e;
    ReleaseMutex(ThreadRegistry->ListMutex);
    return e;
}

size_t ListLength() {
    size_t n = 0;
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e && n < 100000; e = e->Next) ++n;
    return n;
}

// A handle of a thread that has ended.
HANDLE EndedThreadHandle() {
    Parked t;
    HANDLE h = nullptr;
    DuplicateHandle(GetCurrentProcess(), t.thread, GetCurrentProcess(), &h, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                    FALSE, 0);
    t.End();
    return h;
}

TEST_F(Registry, EndedThreadsAreNotListedAndGoOnceTheListGrows) {
    Parked a, b;
    SetThreadName(a.id, "a");
    SetThreadInfo(b.id, b.thread, "", "TWorker", 0x401234, 77);
    const DWORD aId = a.id, bId = b.id;
    a.End();
    b.End();
    // Between two registrations: left out of the report's names at once.
    SetThreadName(GetCurrentThreadId(), "tester");
    EXPECT_EQ(GetThreadName(aId, false), "thread " + verUduzore::IntToHexEx(aId, 1, '0'));
    uint32_t addr = 1, creator = 1;
    EXPECT_EQ(GetThreadName(bId, false, &addr, &creator), "thread " + verUduzore::IntToHexEx(bId, 1, '0'));
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(creator, 0u);
    // And out of the list once insertions have made it twice as long (64 at
    // least): the parked threads each add an entry, none of them ends.
    std::vector<Parked*> live;
    for (int i = 0; i < 70; ++i) {
        live.push_back(new Parked);
        SetThreadInfo(live.back()->id, live.back()->thread, "", "TMany", 0x401000, 0);
    }
    EXPECT_EQ(Find(aId), nullptr);
    EXPECT_EQ(Find(bId), nullptr);
    for (Parked* p : live) EXPECT_NE(Find(p->id), nullptr);
    // Threads that end through SetThreadInfo's removal leave no entry behind:
    // the list is as long as before they came, every entry a live thread's.
    const size_t before = ListLength() - live.size();
    for (Parked* p : live) {
        SetThreadInfo(p->id, 0, "", "", 0, 0);
        delete p;
    }
    EXPECT_EQ(ListLength(), before);
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next)
        EXPECT_FALSE(EntryThreadEnded(e, EntrySize(e))) << e->Name;
    EXPECT_NE(Find(GetCurrentThreadId()), nullptr);
}

TEST_F(Registry, ASweepFindsEveryEndedEntryWhereverItStandsAmongManyLiveOnes) {
    // The clean-up asks the system about runs of entries at once: an ended
    // entry at a run's first or last place, several in a row, across two
    // runs, the list's last, and a run holding an entry whose handle the
    // system refuses (judged entry by entry then) all go; every live entry
    // and the refused one stay. Places count from the head, where the
    // registration that sweeps puts its own entry (place 0).
    const unsigned n = 300;  // longer than any list this program made before: the registration sweeps
    const unsigned endedAt[] = {1, 63, 64, 65, 127, 128, 191, 192, 255, 256, 299, 300};
    const unsigned refusedAt = 70;
    Parked alive, trigger;
    HANDLE endedHandle = EndedThreadHandle();
    ASSERT_NE(endedHandle, nullptr);
    HANDLE refused = (HANDLE)(uintptr_t)0x7FFFFFF0;  // never a handle of this process
    ASSERT_EQ(WaitForSingleObject(refused, 0), (DWORD)WAIT_FAILED);
    const DWORD firstId = 0x7F000000;  // ids no thread has here
    std::vector<bool> ended(n + 1, false);
    for (unsigned at : endedAt) ended[at] = true;
    for (unsigned k = 0; k < n; ++k) {
        const unsigned place = n - k;  // each injection goes to the head
        HANDLE h = nullptr;
        if (place == refusedAt) h = refused;
        else
            DuplicateHandle(GetCurrentProcess(), ended[place] ? endedHandle : alive.thread, GetCurrentProcess(), &h,
                            SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
        ASSERT_NE(h, nullptr);
        Inject(firstId + place, "many", h);
    }
    const size_t before = ListLength();
    SetThreadInfo(trigger.id, trigger.thread, "trigger", "", 0, 0);
    for (unsigned place = 1; place <= n; ++place) {
        const bool gone = Find(firstId + place) == nullptr;
        EXPECT_EQ(gone, ended[place]) << "place " << place << (ended[place] ? " (ended)" : " (live)");
    }
    EXPECT_EQ(ListLength(), before + 1 - sizeof endedAt / sizeof endedAt[0]);
    EXPECT_NE(Find(trigger.id), nullptr);
    for (unsigned place = 1; place <= n; ++place) {
        TThreadRegistryEntry* e = const_cast<TThreadRegistryEntry*>(Find(firstId + place));
        if (!e) continue;
        if (place == refusedAt) e->Handle = nullptr;  // nothing to close
        SetThreadInfo(firstId + place, 0, "", "", 0, 0);
    }
    SetThreadInfo(trigger.id, 0, "", "", 0, 0);
    CloseHandle(endedHandle);
}

TEST_F(Registry, AnEndedThreadsEntryLendsNothingToANewThreadOfItsId) {
    // The system gives an ended thread's id to a new thread; the old entry
    // (not cleaned up yet) must give it neither name, creator nor handle.
    Parked t;
    struct Case {
        const char* label;
        const char* name;
        const char* creator;
        DWORD addr;
        const char* expectedName;
    };
    const Case cases[] = {
        {"registered by the hook", "", "TNovo", 0x402000, ""},
        {"named", "novo", "", 0, "novo"},
    };
    for (const Case& c : cases) {
        HANDLE ended = EndedThreadHandle();
        ASSERT_NE(ended, nullptr);
        TThreadRegistryEntry* stale = Inject(t.id, "velho", ended);
        (void)stale;
        SetThreadInfo(t.id, c.name[0] ? nullptr : t.thread, c.name, c.creator, c.addr, c.addr ? 55 : 0);
        const TThreadRegistryEntry* e = Find(t.id);
        ASSERT_NE(e, nullptr) << c.label;
        EXPECT_STREQ(e->Name, c.expectedName) << c.label;
        EXPECT_STREQ(e->CreatorText, c.creator) << c.label;
        EXPECT_EQ(e->CreatorTid, c.addr ? 55u : 0u) << c.label;
        EXPECT_NE(e->Handle, ended) << c.label;
        EXPECT_FALSE(EntryThreadEnded(e, EntrySize(e))) << c.label;
        int entries = 0;
        for (const TThreadRegistryEntry* x = ThreadRegistry->Head; x; x = x->Next) entries += x->ThreadId == t.id;
        EXPECT_EQ(entries, 1) << c.label;
        SetThreadName(t.id, "");
    }
}

TEST_F(Registry, AReportNamesNoLiveThreadFromAnEndedThreadsEntry) {
    Parked t;
    HANDLE ended = EndedThreadHandle();
    ASSERT_NE(ended, nullptr);
    Inject(t.id, "fantasma", ended);
    EXPECT_EQ(GetThreadName(t.id, false), "thread " + verUduzore::IntToHexEx(t.id, 1, '0'));
    // A live entry of the same thread behind it still counts.
    SetThreadName(GetCurrentThreadId(), "tester");
    TThreadRegistryEntry* stale = ThreadRegistry->Head->Next;
    ASSERT_EQ(stale->ThreadId, t.id);
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    ThreadRegistry->Head->Next = stale->Next;
    stale->Next = nullptr;
    ReleaseMutex(ThreadRegistry->ListMutex);
    SetThreadName(t.id, "vivo");
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    stale->Next = ThreadRegistry->Head;
    ThreadRegistry->Head = stale;
    ReleaseMutex(ThreadRegistry->ListMutex);
    EXPECT_EQ(GetThreadName(t.id, false), "vivo (" + verUduzore::IntToHexEx(t.id, 1, '0') + ")");
}

TEST_F(Registry, AThreadThatCannotBeOpenedGetsNoEntry) {
    const DWORD noSuchThread = 0x7FFFFFF0;
    SetThreadName(noSuchThread, "ghost");
    EXPECT_EQ(Find(noSuchThread), nullptr);
}

TEST_F(Registry, ShortEntriesAreReadOnlyAsFarAsTheyReach) {
    // An old module's 12-byte entry: id, name, next.
    Parked t;
    TThreadRegistryEntry* old = (TThreadRegistryEntry*)LocalAlloc(LMEM_ZEROINIT, 12);
    old->ThreadId = t.id;
    old->Name = (char*)LocalAlloc(LMEM_ZEROINIT, 4);
    lstrcpyA(old->Name, "old");
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    old->Next = ThreadRegistry->Head;
    ThreadRegistry->Head = old;
    ReleaseMutex(ThreadRegistry->ListMutex);

    SetThreadInfo(t.id, 0, "", "", 0x401000, 0);  // creator data for the named thread
    const TThreadRegistryEntry* e = Find(t.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(EntrySize(e), 28u);
    EXPECT_STREQ(e->Name, "old");
    EXPECT_STREQ(e->CreatorText, "");
    EXPECT_EQ(e->CreatorAddr, 0x401000u);
    EXPECT_EQ(e->CreatorTid, 0u);
    EXPECT_NE(e->Handle, nullptr);
}

TEST_F(Registry, ASecondModuleJoinsAndTheLastToLeaveDestroysIt) {
    HMODULE peer = LoadLibraryA("registry_peer.dll");
    ASSERT_NE(peer, nullptr);
    auto attach = (int (*)())(void*)GetProcAddress(peer, "PeerAttach");
    auto detach = (void (*)())(void*)GetProcAddress(peer, "PeerDetach");
    auto setName = (void (*)(DWORD, const char*))(void*)GetProcAddress(peer, "PeerSetThreadName");
    ASSERT_EQ(attach(), raJoined);
    EXPECT_EQ(ThreadRegistry->RefCount, 2);
    // The peer writes into the same list and registers no "main thread" of its own.
    Parked t;
    setName(t.id, "named by the peer");
    ASSERT_NE(Find(t.id), nullptr);
    EXPECT_STREQ(Find(t.id)->Name, "named by the peer");
    int mainThreads = 0;
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next)
        mainThreads += lstrcmpA(e->Name, "main thread") == 0;
    EXPECT_EQ(mainThreads, 1);
    // The peer leaves first: the block and its mutexes stay.
    HANDLE listMutex = ThreadRegistry->ListMutex;
    detach();
    EXPECT_EQ(ThreadRegistry->RefCount, 1);
    EXPECT_EQ(WaitForSingleObject(listMutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(listMutex);
    FreeLibrary(peer);
    // After the last detach the name leads nowhere.
    DetachThreadRegistry();
    HANDLE gone = OpenFileMappingA(FILE_MAP_READ, FALSE, ThreadRegistryName().c_str());
    EXPECT_EQ(gone, nullptr);
    if (gone) CloseHandle(gone);
    ASSERT_EQ(AttachThreadRegistry(), raCreated);  // for TearDown
}

namespace {
DWORD WINAPI TryListLock(void*) {
    DWORD wait = WaitForSingleObject(ThreadRegistry->ListMutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(ThreadRegistry->ListMutex);
    return wait;
}
// What another thread gets when it asks for the list lock now.
DWORD ListLockFromElsewhere() {
    HANDLE t = CreateThread(nullptr, 0, TryListLock, nullptr, 0, nullptr);
    WaitForSingleObject(t, 10000);
    DWORD result = WAIT_FAILED;
    GetExitCodeThread(t, &result);
    CloseHandle(t);
    return result;
}
}  // namespace

TEST_F(Registry, AFaultInADamagedEntryLeavesTheListLockFree) {
    // An entry whose next link leads into memory that cannot be read: the
    // walk of SetThreadInfo faults there, and the caller's guard catches it.
    Parked t;
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    TThreadRegistryEntry* damaged = (TThreadRegistryEntry*)LocalAlloc(LMEM_ZEROINIT, 28);
    damaged->ThreadId = 0xFFFFFFF0;  // no thread of this id: the walk goes on past it
    damaged->Name = (char*)LocalAlloc(LMEM_ZEROINIT, 1);
    damaged->Next = (TThreadRegistryEntry*)page;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    TThreadRegistryEntry* saved = ThreadRegistry->Head;
    ThreadRegistry->Head = damaged;
    ReleaseMutex(ThreadRegistry->ListMutex);

    bool faulted = System::TryExcept([&] { SetThreadInfo(t.id, 0, "nome", "", 0, 0); }, [](System::TObject*) {});
    EXPECT_TRUE(faulted);
    EXPECT_EQ(ListLockFromElsewhere(), (DWORD)WAIT_OBJECT_0) << "the list lock stayed with the faulting thread";

    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    ThreadRegistry->Head = saved;
    ReleaseMutex(ThreadRegistry->ListMutex);
    LocalFree(damaged->Name);
    LocalFree(damaged);
    VirtualFree(page, 0, MEM_RELEASE);
    // And the registry goes on working.
    SetThreadInfo(t.id, 0, "nome", "", 0, 0);
    ASSERT_NE(Find(t.id), nullptr);
    EXPECT_STREQ(Find(t.id)->Name, "nome");
}
