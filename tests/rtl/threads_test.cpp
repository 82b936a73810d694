// BeginThread and TThread: the start goes through _rtl.bpl's own import of
// CreateThread, the thread object's slots run in the new thread, and what
// escapes Execute is kept.
#include <gtest/gtest.h>
#include "Classes.h"
#include "Sysutils.h"

namespace {
// The import address table entry of kernel32's CreateThread in a module.
void** ImportSlot(HMODULE module, const char* dll, const char* name) {
    // A module handle is the address the module is loaded at, and the offsets in its headers are
    // relative to it, hence base + in each step below.
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor array carries no count; an entry whose Name is 0 ends it.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        // DLL names are compared without regard to case, function names further down with it, as
        // Windows itself does.
        if (lstrcmpiA(reinterpret_cast<char*>(base + d->Name), dll) != 0) continue;
        // Two parallel arrays: this one keeps the names, while the loader has overwritten the
        // other with the functions' addresses. An index found by name here is therefore the index
        // of the slot to patch.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<void**>(base + d->FirstThunk);
        for (int i = 0; names[i].u1.AddressOfData; ++i) {
            // An import by ordinal has no name to point to, so its value must not be followed as
            // an address.
            if (names[i].u1.Ordinal & IMAGE_ORDINAL_FLAG32) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<char*>(byName->Name), name) == 0) return &slots[i];
        }
    }
    return nullptr;
}

int redirected;
void* seenParameter;
decltype(&CreateThread) realCreateThread;
// Must match CreateThread's signature and calling convention exactly, since the package calls it
// through the patched slot. It passes everything on, so a real thread still starts.
HANDLE WINAPI CountingCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID p,
                                   DWORD flags, LPDWORD id) {
    ++redirected;
    seenParameter = p;
    return realCreateThread(sa, stack, start, p, flags, id);
}

int REG AddOne(void* p) { return *static_cast<int*>(p) + 1; }
}  // namespace

TEST(BeginThread, StartsThroughThePackagesImportOfCreateThread) {
    void** slot = ImportSlot(GetModuleHandleA("_rtl.bpl"), "kernel32.dll", "CreateThread");
    ASSERT_NE(slot, nullptr);
    DWORD old;
    // The page of the import table may be read-only; the old protection is kept to be put back
    // after the slot is restored.
    ASSERT_TRUE(VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old));
    // Saved before the slot is overwritten, because CountingCreateThread calls through this
    // pointer.
    realCreateThread = reinterpret_cast<decltype(&CreateThread)>(*slot);
    *slot = reinterpret_cast<void*>(&CountingCreateThread);
    redirected = 0;
    int value = 41;
    DWORD id = 0;
    HANDLE h = System_BeginThread(nullptr, 0, AddOne, &value, 0, &id);
    *slot = reinterpret_cast<void*>(realCreateThread);
    VirtualProtect(slot, sizeof *slot, old, &old);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    // The thread reads value from this stack frame, so the test must not return before it ends.
    // Its exit code is AddOne's result, 41 + 1 = 42.
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    EXPECT_EQ(redirected, 1);
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(System_IsMultiThread);
    EXPECT_NE(seenParameter, &value);   // the new thread gets the {routine, parameter} block
}

ORQ_CLASS_VAR(, Test_TCountingThread);
struct TCountingThread : Classes::TThread {
    ORQ_CLASS(TCountingThread, Classes::TThread, Test_TCountingThread);
    static void REG Execute(Classes::TThread* self) {
        // Gives 5 only when run in the object's own thread, -1 otherwise. It is set before the
        // raise below, so the value is there even when Execute fails.
        self->ReturnValue = GetCurrentThreadId() == self->ThreadID ? 5 : -1;
        if (self->Data) Sysutils::RaiseNew<Sysutils::EAbort>("stop");
    }
    static void REG DoTerminate(Classes::TThread* self) {
        // Runs in the new thread while the counter belongs to the test, hence the interlocked
        // increment. The inherited DoTerminate is then called by name, as the override replaces it
        // in the slot.
        InterlockedIncrement(&terminated);
        Classes_TThread_DoTerminate(self);
    }
    static volatile LONG terminated;
};
volatile LONG TCountingThread::terminated;
ORQ_IMPLEMENT_CLASS(TCountingThread, Test_TCountingThread);

TEST(TThread, ExecuteAndDoTerminateRunInTheThread) {
    TCountingThread::terminated = 0;
    // Created suspended, so Execute cannot have run before Suspended is checked.
    auto* t = Classes::NewThread<TCountingThread>(true);
    EXPECT_TRUE(t->Suspended);
    Classes_TThread_Resume(t);
    EXPECT_EQ(Classes_TThread_WaitFor(t), 5);
    EXPECT_EQ(TCountingThread::terminated, 1);
    EXPECT_EQ(t->FatalException, nullptr);
    // the object's parameter block carries the object as its second word: the
    // thread is told apart as a TThread by its class chain
    EXPECT_EQ(System_TObject_ClassName(System_TObject_ClassParent(t->ClassType)), "TThread");
    System::Free(t);
}

TEST(TThread, ExceptionEscapingExecuteIsKeptAsFatalException) {
    auto* t = System::Create<TCountingThread>();
    // Any non-null pointer would do. It is set between Create and CreateThread, so Execute is
    // certain to see it.
    t->Data = t;   // makes Execute raise
    Classes_TThread_CreateThread(t, false);
    // Still 5: ReturnValue was assigned before the exception, and keeping the exception does not
    // change it.
    EXPECT_EQ(Classes_TThread_WaitFor(t), 5);
    ASSERT_NE(t->FatalException, nullptr);
    EXPECT_EQ(t->FatalException->ClassName(), "EAbort");
    System::Free(t);   // frees the fatal exception too
}
