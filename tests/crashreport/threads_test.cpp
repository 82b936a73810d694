// Listing, opening and freezing threads.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include "core/CrashHelpers.h"
#include "core/ThreadRegistry.h"
#include "core/Threads.h"

namespace {

// A thread that counts as fast as it can until told to stop.
struct Spinner {
    volatile LONG count = 0;
    volatile LONG stop = 0;
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        Spinner* s = (Spinner*)p;
        while (!s->stop) InterlockedIncrement(&s->count);
        return 0;
    }
    Spinner() { thread = CreateThread(nullptr, 0, Run, this, 0, &id); }
    ~Spinner() {
        stop = 1;
        ResumeThread(thread);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    // Counting on: seen within 3 s (a loaded machine may not schedule it at once).
    bool Running() {
        LONG before = count;
        for (int i = 0; i < 300; ++i) {
            Sleep(10);
            if (count != before) return true;
        }
        return false;
    }
    // Not counting for 200 ms.
    bool Stopped() {
        LONG before = count;
        Sleep(200);
        return count == before;
    }
};

bool Has(const std::vector<DWORD>& v, DWORD id) { return std::find(v.begin(), v.end(), id) != v.end(); }

class Freezing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(AttachThreadRegistry(), raCreated); }
    void TearDown() override {
        ClearExemptThreads();
        DetachThreadRegistry();
    }
};

}  // namespace

TEST(EnumThreads, BothWaysListTheSameThreads) {
    Spinner a, b;
    std::vector<DWORD> toolhelp = EnumThreadsToolhelp(), nt = EnumThreadsNtQuery();
    for (DWORD id : {GetCurrentThreadId(), a.id, b.id}) {
        EXPECT_TRUE(Has(toolhelp, id)) << id;
        EXPECT_TRUE(Has(nt, id)) << id;
    }
    std::sort(toolhelp.begin(), toolhelp.end());
    std::sort(nt.begin(), nt.end());
    EXPECT_EQ(toolhelp, nt);
}

TEST(OpenThreadById, OpensLiveThreadsOnly) {
    HANDLE h = OpenThreadById(GetCurrentThreadId(), SYNCHRONIZE);
    EXPECT_NE(h, nullptr);
    if (h) CloseHandle(h);
    EXPECT_EQ(OpenThreadById(0x7FFFFFF0, SYNCHRONIZE), nullptr);
}

TEST(LoaderLock, HeldInsideDllMainOnly) {
    EXPECT_FALSE(LoaderLockHeld());
    HMODULE peer = LoadLibraryA("registry_peer.dll");
    ASSERT_NE(peer, nullptr);
    auto inDllMain = (int (*)())(void*)GetProcAddress(peer, "PeerLoaderLockInDllMain");
    EXPECT_EQ(inDllMain(), 1);
    FreeLibrary(peer);
    EXPECT_FALSE(LoaderLockHeld());
}

TEST_F(Freezing, SuspendsOthersButNeverTheCallerAndResumesThem) {
    Spinner a, b;
    FreezeThreads(true, true);
    EXPECT_TRUE(a.Stopped());
    EXPECT_TRUE(b.Stopped());
    EXPECT_TRUE(Has(FrozenThreadIds, a.id));
    FreezeThreads(false, true);
    EXPECT_TRUE(a.Running());
    EXPECT_TRUE(b.Running());
    EXPECT_TRUE(FrozenThreadIds.empty());
}

TEST_F(Freezing, AThreadBornDuringHandlingIsExemptUntilItEnds) {
    Spinner old;
    FreezeThreads(true, true);
    Spinner* born = new Spinner;  // appears while the others are frozen
    FreezeThreads(false, true);
    ASSERT_EQ(ExemptThreads.size(), 1u);
    EXPECT_EQ(ExemptThreads[0].ThreadId, born->id);

    PurgeExemptThreads();  // still running: stays exempt
    FreezeThreads(true, true);
    EXPECT_TRUE(born->Running());
    EXPECT_TRUE(old.Stopped());
    FreezeThreads(false, true);

    delete born;  // ends
    PurgeExemptThreads();
    EXPECT_TRUE(ExemptThreads.empty());
}

TEST_F(Freezing, AListLockHeldElsewhereLeavesEveryThreadRunning) {
    Spinner a;
    struct Holder {
        static DWORD WINAPI Hold(void* taken) {
            WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
            SetEvent((HANDLE)taken);
            Sleep(3000);
            ReleaseMutex(ThreadRegistry->ListMutex);
            return 0;
        }
    };
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = CreateThread(nullptr, 0, Holder::Hold, taken, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    CloseHandle(taken);
    FreezeThreads(true, true);
    EXPECT_TRUE(a.Running());
    FreezeThreads(false, true);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
}

TEST(SuspendThreadSafely, WithoutARegistryNothingIsSuspended) {
    ASSERT_EQ(ThreadRegistry, nullptr);
    Spinner a;
    SuspendThreadSafely(a.thread);
    EXPECT_TRUE(a.Running());
}
