// The thread creation hooks with the real registry and a recording
// dispatcher: who created each thread, exceptions of raw threads and of
// TThread bodies, removal, a library with its own crash reporter, creation
// during a freeze, and the extra frame of "SR"-linked modules.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>
#include <string>
#include <vector>

#include "Classes.h"
#include "Sysutils.h"
#include "dadAdoVuz.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "dispatch_recorder.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashConstants.h"
#include "install/ThreadHooks.h"
#include "report/BugReport.h"

// This program's import address table entry for CreateThread.
extern void* ExeCreateThreadImport __asm__("__imp__CreateThread@24");

// ---- Thread classes --------------------------------------------------------------
// Data: an event the body waits for (nil: none). The failing one raises after it.
ORQ_CLASS_VAR(, Test_TWorker);
// Classes_TThread_CreateThread starts this body through the class's slot at offset 4, the one
// ExecuteSlot addresses. The redirection tests compare that slot with Execute's address before and
// after the hooks act on the class.
struct TWorker : Classes::TThread {
    ORQ_CLASS(TWorker, Classes::TThread, Test_TWorker);
    static void REG Execute(Classes::TThread* self) {
        if (self->Data) WaitForSingleObject(self->Data, INFINITE);
        // Classes_TThread_WaitFor hands this value back, so 11 tells a body that ran to its end
        // from one that raised, for which it gives 0.
        self->ReturnValue = 11;
    }
};
ORQ_CLASS_VAR(, Test_TFailingWorker);
struct TFailingWorker : TWorker {
    ORQ_CLASS(TFailingWorker, TWorker, Test_TFailingWorker);
    static void REG Execute(Classes::TThread* self) {
        // Waiting first lets a test take the hooks out while the thread exists and have the
        // exception come afterwards.
        if (self->Data) WaitForSingleObject(self->Data, INFINITE);
        Sysutils::RaiseNew<Sysutils::Exception>("falha no Execute");
    }
};
ORQ_IMPLEMENT_CLASS(TWorker, Test_TWorker);
ORQ_IMPLEMENT_CLASS(TFailingWorker, Test_TFailingWorker);

namespace {

// realCreateThread and KernelCreateThread() are untyped pointers; casting them to this type calls
// the system's routine directly, past the hook, with the right calling convention.
typedef HANDLE(WINAPI* TCreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

// A copy of a thread's registry entry, read under the list lock.
struct TEntry {
    bool Found = false;
    std::string Name, CreatorText;
    DWORD CreatorAddr = 0, CreatorTid = 0;
};
// Copies the fields instead of returning the entry, because an entry goes away when its thread
// ends. The copy stays usable after that, even if the thread ended right after the lock was
// released. An unknown id gives Found = false with empty texts and zero numbers.
TEntry Lookup(DWORD id) {
    TEntry r;
    if (!ThreadRegistry) return r;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next) {
        if (e->ThreadId != id) continue;
        r.Found = true;
        r.Name = e->Name;
        // The creator fields are read only from an entry larger than 12 bytes; for a smaller one
        // they stay empty and zero in the copy.
        if (EntrySize(e) > 12) {
            r.CreatorText = e->CreatorText;
            r.CreatorAddr = e->CreatorAddr;
            r.CreatorTid = e->CreatorTid;
        }
        // Leaves the loop instead of returning, so that the mutex is released on this path too.
        break;
    }
    ReleaseMutex(ThreadRegistry->ListMutex);
    return r;
}
// Needs an attached registry: unlike Lookup, it does not check for nil.
int EntryCount() {
    int n = 0;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next) ++n;
    ReleaseMutex(ThreadRegistry->ListMutex);
    return n;
}

// The target of the 5-byte direct call that ends just before `ret`, or nil.
void* CallBefore(DWORD ret) {
    unsigned char call[5];
    // TryRead lets a wrong or zero address end in nil instead of a fault inside the test.
    if (!dadAdoVuz::TryRead((void*)(uintptr_t)(ret - 5), call, 5) || call[0] != 0xE8) return nullptr;
    int32_t rel;
    memcpy(&rel, call + 1, 4);
    // The operand of E8 counts from the end of the call, which is `ret` itself. With ret =
    // 0x401005 and rel = 0x20, the call starts at 0x401000 and its target is 0x401025.
    return (void*)(uintptr_t)(ret + rel);
}
// The slot of the 6-byte call through memory (FF 15) that ends just before `ret`, or nil.
void* SlotCallBefore(DWORD ret) {
    unsigned char call[6];
    if (!dadAdoVuz::TryRead((void*)(uintptr_t)(ret - 6), call, 6) || call[0] != 0xFF || call[1] != 0x15) return nullptr;
    uint32_t slot;
    memcpy(&slot, call + 2, 4);
    // This is the address of the slot, not the routine stored in it. It therefore names the import
    // that was called through, whether that import holds the hook or the real routine at the
    // moment.
    return (void*)(uintptr_t)slot;
}

// Import address table entries of `module` that hold `value`.
int SlotsHolding(HMODULE module, void* value) {
    const PIMAGE_NT_HEADERS nt = vuzAzore::GetImageNtHeaders(module);
    // -1 makes a module without headers fail the checks for 0 as well as those for at least 1.
    if (!nt) return -1;
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    unsigned char* base = reinterpret_cast<unsigned char*>(module);
    int n = 0;
    // The descriptor list ends at one with a zero Name, and each address list at a zero entry.
    // FirstThunk is the list the loader fills with the addresses that calls go through, so it is
    // where a redirected import shows.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d)
        for (uint32_t* s = reinterpret_cast<uint32_t*>(base + d->FirstThunk); *s; ++s)
            if (*s == (uint32_t)(uintptr_t)value) ++n;
    return n;
}

// Asks kernel32 itself rather than an import entry, so the answer stays the real routine while
// imports are redirected.
void* KernelCreateThread() {
    return (void*)vuzAzore::GetImageProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread");
}

void** ExecuteSlot(System::TClass cls) { return reinterpret_cast<void**>((uintptr_t)cls + 4); }

// ---- Raw threads ------------------------------------------------------------------
enum TEnding { endReturn, endRaise, endFault };
// The thread works on this object through a pointer, so a test must wait for the thread's end
// before the object goes out of scope and closes Go.
struct TRawThread {
    // Manual reset and initially unset: a test can set it before creating the thread, and the
    // routine then runs straight through, or set it later to keep the thread and its entry alive
    // meanwhile.
    HANDLE Go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TEnding Ending = endReturn;
    volatile LONG Ran = 0;
    TEntry AtStart;  // its own entry, as it found it first thing
    ~TRawThread() { CloseHandle(Go); }
};
DWORD WINAPI RawRoutine(LPVOID p) {
    auto* t = static_cast<TRawThread*>(p);
    // Comes before anything else, so that it shows whether the entry existed when the routine
    // began. Ran is set after it, so whoever sees Ran = 1 also finds AtStart filled in.
    t->AtStart = Lookup(GetCurrentThreadId());
    InterlockedExchange(&t->Ran, 1);
    WaitForSingleObject(t->Go, INFINITE);
    if (t->Ending == endRaise) Sysutils::RaiseNew<Sysutils::Exception>("falha na thread");
    // A real access violation, raised by the processor; volatile keeps the compiler from dropping
    // the write.
    if (t->Ending == endFault) *static_cast<volatile int*>(nullptr) = 1;
    return 7;
}
// Kept out of line so that the CreateThread call, whose return address the tests decode, stays in
// a function of its own.
__attribute__((noinline)) HANDLE CreateRaw(TRawThread* t, DWORD flags, DWORD* id) {
    return CreateThread(nullptr, 0, RawRoutine, t, flags, id);
}

// Adapts RawRoutine to the calling convention and result type of routines started by
// System_BeginThread.
int REG BeginRoutine(void* p) { return (int)RawRoutine(p); }
__attribute__((noinline)) HANDLE CreateThroughBeginThread(TRawThread* t, DWORD* id) {
    return System_BeginThread(nullptr, 0, BeginRoutine, t, 0, id);
}

template <class T> __attribute__((noinline)) T* CreateWorker(HANDLE go) {
    T* w = System::Create<T>();
    // Must be set before the thread is created, since the body may read Data at once. The function
    // is not inlined because the report test looks for its name on the creator's stack.
    w->Data = go;
    Classes_TThread_CreateThread(w, false);
    return w;
}

// Closes the handle, so the caller must not use it again. The wait is bounded at 20 seconds: a
// thread that hangs is recorded as a failure instead of blocking the whole run.
DWORD Finish(HANDLE thread) {
    EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

class ThreadHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry comes first because the hooks enter new threads in it. Demanding raCreated
        // shows that no registry was left over from an earlier test.
        ASSERT_EQ(AttachThreadRegistry(), raCreated);
        InstallThreadHooks();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order. Some tests have already removed the hooks by then, so a
        // second removal must do no harm.
        RemoveThreadHooks();
        DetachThreadRegistry();
    }
};

}  // namespace

TEST_F(ThreadHooks, InstallationRedirectsEveryModulesImportAndRemovalPutsThemBack) {
    void* real = KernelCreateThread();
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(realCreateThread, real);
    // The runtime package has an import table of its own. Changing only the executable's entry
    // would miss the threads that System_BeginThread creates from inside the package.
    HMODULE rtl = GetModuleHandleA("_rtl.bpl");
    EXPECT_EQ(ExeCreateThreadImport, (void*)&HookCreateThread);
    EXPECT_GE(SlotsHolding(rtl, (void*)&HookCreateThread), 1);
    EXPECT_EQ(SlotsHolding(rtl, real), 0);
    RemoveThreadHooks();
    EXPECT_EQ(ExeCreateThreadImport, real);
    EXPECT_EQ(SlotsHolding(rtl, (void*)&HookCreateThread), 0);
    EXPECT_GE(SlotsHolding(rtl, real), 1);
    EXPECT_EQ(realCreateThread, real) << "kept after removal";
}

TEST_F(ThreadHooks, ARawThreadIsRegisteredBeforeItRunsWithTheCallSiteAndItsCreator) {
    TRawThread t;
    DWORD id = 0;
    HANDLE h = CreateRaw(&t, 0, &id);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(id, 0u);
    // The routine is still waiting for Go, so its entry cannot have been removed before this look.
    TEntry e = Lookup(id);
    ASSERT_TRUE(e.Found);
    EXPECT_EQ(e.Name, "");
    EXPECT_EQ(e.CreatorText, "");
    EXPECT_EQ(e.CreatorTid, GetCurrentThreadId());
    // CreateRaw calls through the import slot (FF 15), so decoding the six bytes before the
    // recorded address must lead back to this program's own entry for CreateThread.
    EXPECT_EQ(SlotCallBefore(e.CreatorAddr), (void*)&ExeCreateThreadImport) << "the address after the call";
    SetEvent(t.Go);
    EXPECT_EQ(Finish(h), 7u);
    EXPECT_TRUE(t.AtStart.Found) << "registered before it ran";
    EXPECT_EQ(t.AtStart.CreatorTid, GetCurrentThreadId());
    EXPECT_FALSE(Lookup(id).Found) << "removed when it ended";
}

TEST_F(ThreadHooks, AnExceptionInARawThreadIsReportedOnceAndEndsItWithMinusOne) {
    struct {
        const char* label;
        TEnding ending;
        const char* exceptionClass;
    } cases[] = {
        {"raised", endRaise, "Exception"},
        {"access violation", endFault, "EAccessViolation"},
    };
    for (const auto& c : cases) {
        TRawThread t;
        t.Ending = c.ending;
        SetEvent(t.Go);
        const LONG before = DispatchCount();
        DWORD id = 0;
        HANDLE h = CreateRaw(&t, 0, &id);
        ASSERT_NE(h, nullptr) << c.label;
        EXPECT_EQ(Finish(h), ReportedThreadExitCode) << c.label;
        EXPECT_EQ(DispatchCount(), before + 1) << c.label;
        const TDispatchCall d = LastDispatch();
        EXPECT_EQ(d.ThreadId, id) << c.label;
        EXPECT_EQ(d.CurrentClass, c.exceptionClass) << c.label << ": dispatched while it is the current exception";
        EXPECT_FALSE(d.Frozen) << c.label;
        EXPECT_EQ(d.ExceptObject, nullptr) << c.label;
        EXPECT_EQ(d.ExceptAddr, nullptr) << c.label;
        EXPECT_TRUE(d.CanContinue) << c.label;
        EXPECT_EQ(d.ReportOut, nullptr) << c.label;
        EXPECT_NE(d.ExceptEbp, 0u) << c.label;
        EXPECT_LT(d.ExceptEsp, d.ExceptEbp) << c.label << ": the stack below the wrapper's frame";
        EXPECT_FALSE(Lookup(id).Found) << c.label;
    }
}

TEST_F(ThreadHooks, ACallerAskingForASuspendedThreadGetsOneAndFailureLeavesTheIdAlone) {
    TRawThread t;
    SetEvent(t.Go);
    DWORD id = 0;
    HANDLE h = CreateRaw(&t, CREATE_SUSPENDED, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Lookup(id).Found);
    // Go is already set, so a thread started by mistake would have time to set Ran here.
    Sleep(100);
    EXPECT_EQ(t.Ran, 0) << "still suspended";
    // ResumeThread returns the previous suspend count. 1 means that exactly the caller's
    // suspension was in force: the hook neither let the thread go early nor left a second
    // suspension on it.
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(Finish(h), 7u);
    EXPECT_EQ(t.Ran, 1);

    // A stack the address space cannot hold: the system refuses the thread.
    const SIZE_T huge = 0xFFF00000;
    // A recognisable value, so that a write to the id would show. The same request goes to the
    // system first, to learn which error the hook has to pass on.
    DWORD realId = 0xABCDEF;
    SetLastError(0);
    HANDLE direct = reinterpret_cast<TCreateThread>(realCreateThread)(nullptr, huge, RawRoutine, &t,
                                                                      STACK_SIZE_PARAM_IS_A_RESERVATION, &realId);
    const DWORD realError = GetLastError();
    ASSERT_EQ(direct, nullptr) << "the system made the thread after all";
    const int entries = EntryCount();
    DWORD hookedId = 0xABCDEF;
    SetLastError(0);
    EXPECT_EQ(HookCreateThread(nullptr, huge, RawRoutine, &t, STACK_SIZE_PARAM_IS_A_RESERVATION, &hookedId), nullptr);
    // Whatever the hook does after the refused call must not overwrite the system's error code.
    EXPECT_EQ(GetLastError(), realError);
    EXPECT_NE(realError, 0u);
    EXPECT_EQ(hookedId, 0xABCDEFu) << "untouched";
    EXPECT_EQ(EntryCount(), entries) << "nothing registered";
}

namespace {
HANDLE parkEvent;
// Ignores its parameter, because the test passes pointers that must not be followed.
DWORD WINAPI Park(LPVOID) { return WaitForSingleObject(parkEvent, INFINITE); }
}  // namespace

TEST_F(ThreadHooks, ParametersThatAreNoThreadObjectsLeaveTheCreatorTextEmpty) {
    // A class whose parent link leads back to itself, named otherwise than TThread.
    static const unsigned char name[] = "\x05TFake\0\0";
    // Lays out just enough of a class: cls[-11], 44 bytes before the reference, points to the
    // name, a length byte 5 followed by TFake; cls[-9], 36 bytes before it, points to a variable
    // holding the parent.
    uint32_t fakeClass[16] = {};
    uint32_t* cls = fakeClass + 11;  // 44 bytes of header before it
    // The parent variable holds the class itself, so following the links arrives at cls again and
    // again. A search for TThread has to give up by itself.
    uint32_t parentVar = (uint32_t)(uintptr_t)cls;
    cls[-11] = (uint32_t)(uintptr_t)name;
    cls[-9] = (uint32_t)(uintptr_t)&parentVar;
    uint32_t fakeObject = (uint32_t)(uintptr_t)cls;
    // The second word of the parameter points to the object, whose first word is its class. The
    // array below has the same shape but an object address in system space, which cannot be read.
    uint32_t loopingParameter[2] = {0, (uint32_t)(uintptr_t)&fakeObject};
    uint32_t unreadableObject[2] = {0, 0xFFFF0000};
    struct {
        const char* label;
        void* parameter;
    } cases[] = {
        {"unreadable parameter", (void*)1},
        {"unreadable object", unreadableObject},
        {"class chain without an end", loopingParameter},
    };
    parkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (const auto& c : cases) {
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, Park, c.parameter, 0, &id);
        ASSERT_NE(h, nullptr) << c.label;
        const TEntry e = Lookup(id);
        EXPECT_TRUE(e.Found) << c.label;
        EXPECT_EQ(e.CreatorText, "") << c.label;
        EXPECT_NE(e.CreatorAddr, 0u) << c.label;
        SetEvent(parkEvent);
        Finish(h);
        // The event is manual-reset: left set, the next Park would return at once and its entry
        // could be gone before the look.
        ResetEvent(parkEvent);
    }
    CloseHandle(parkEvent);
    // cls[1] lies 4 bytes past the class reference, the place ExecuteSlot addresses, and would
    // have changed had the class been taken for a thread class.
    EXPECT_EQ(cls[1], 0u) << "no slot written";
}

TEST_F(ThreadHooks, ABeginThreadThreadIsCreditedToTheCallOfBeginThread) {
    TRawThread t;
    DWORD id = 0;
    HANDLE h = CreateThroughBeginThread(&t, &id);
    ASSERT_NE(h, nullptr);
    TEntry e = Lookup(id);
    ASSERT_TRUE(e.Found);
    // The package's own call of CreateThread would say nothing about who wanted the thread, so the
    // recorded address must follow the direct call in CreateThroughBeginThread.
    EXPECT_EQ(CallBefore(e.CreatorAddr), (void*)&System_BeginThread);
    EXPECT_EQ(e.CreatorText, "");
    EXPECT_EQ(e.CreatorTid, GetCurrentThreadId());
    SetEvent(t.Go);
    EXPECT_EQ(Finish(h), 7u);
}

TEST_F(ThreadHooks, AThreadObjectIsNamedByItsClassAndItsExecuteRedirectedOncePerClass) {
    // Read before the first worker is made, since creating one redirects the slot.
    void* const original = *ExecuteSlot(Test_TWorker);
    ASSERT_EQ(original, (void*)&TWorker::Execute);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TWorker* first = CreateWorker<TWorker>(go);
    TEntry e = Lookup(first->ThreadID);
    ASSERT_TRUE(e.Found);
    EXPECT_EQ(e.CreatorText, "TWorker");
    EXPECT_EQ(e.CreatorTid, GetCurrentThreadId());
    EXPECT_EQ(CallBefore(e.CreatorAddr), (void*)&Classes_TThread_CreateThread) << "one frame further out than BeginThread";
    void* const stub = *ExecuteSlot(Test_TWorker);
    ASSERT_TRUE(IsThreadBodyStub(stub));
    const unsigned char* code = static_cast<const unsigned char*>(stub);
    // The stub is 12 bytes: BA loads EDX with the original Execute, B9 loads ECX with a second
    // 32-bit value, and FF E1 jumps to ECX. EAX is left alone, and the jump adds no return
    // address.
    EXPECT_EQ(code[0], 0xBA);
    EXPECT_EQ(*reinterpret_cast<void* const*>(code + 1), original);
    EXPECT_EQ(code[5], 0xB9);
    EXPECT_EQ(code[10], 0xFF);
    EXPECT_EQ(code[11], 0xE1);
    // Made while the first worker still waits. A second redirection would show as a new stub, and
    // its saved original would be the first stub instead of Execute.
    TWorker* second = CreateWorker<TWorker>(go);
    EXPECT_EQ(*ExecuteSlot(Test_TWorker), stub) << "not redirected again";
    EXPECT_EQ(*ExecuteSlot(Classes_TThread), (void*)GetProcAddress(GetModuleHandleA("_rtl.bpl"), "Classes_TThread_Execute"))
        << "other classes keep theirs";
    SetEvent(go);
    EXPECT_EQ(Classes_TThread_WaitFor(first), 11);
    EXPECT_EQ(Classes_TThread_WaitFor(second), 11);
    EXPECT_FALSE(Lookup(first->ThreadID).Found);
    System::Free(first);
    System::Free(second);
    CloseHandle(go);
}

TEST_F(ThreadHooks, AnExceptionInExecuteIsReportedOnceAndTheThreadEndsNormally) {
    const LONG before = DispatchCount();
    TFailingWorker* w = CreateWorker<TFailingWorker>(nullptr);
    // The body raises before it sets a ReturnValue, so the result stays 0, unlike the -1 of a raw
    // thread that fails.
    EXPECT_EQ(Classes_TThread_WaitFor(w), 0);
    EXPECT_EQ(DispatchCount(), before + 1);
    const TDispatchCall d = LastDispatch();
    EXPECT_EQ(d.ThreadId, w->ThreadID);
    EXPECT_EQ(d.CurrentClass, "Exception");
    EXPECT_TRUE(d.CanContinue);
    EXPECT_EQ(d.ExceptObject, nullptr);
    EXPECT_EQ(w->FatalException, nullptr) << "handled by the wrapper";
    EXPECT_TRUE(IsThreadBodyStub(*ExecuteSlot(Test_TFailingWorker)));
    EXPECT_EQ(Lookup(w->ThreadID).CreatorText, "") << "entry gone";
    EXPECT_FALSE(Lookup(w->ThreadID).Found);
    System::Free(w);
}

TEST_F(ThreadHooks, RemovalPutsTheClassSlotsBackAndRunningWrappersPassThrough) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TFailingWorker* failing = CreateWorker<TFailingWorker>(go);
    TRawThread raw;
    DWORD id = 0;
    HANDLE h = CreateRaw(&raw, 0, &id);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(IsThreadBodyStub(*ExecuteSlot(Test_TFailingWorker)));
    while (!raw.Ran) Sleep(1);
    const LONG before = DispatchCount();
    // Comes before both events are set, so the exception and the raw routine's return happen with
    // the hooks already gone.
    RemoveThreadHooks();
    EXPECT_EQ(*ExecuteSlot(Test_TFailingWorker), (void*)&TFailingWorker::Execute);
    SetEvent(go);
    SetEvent(raw.Go);
    Classes_TThread_WaitFor(failing);
    EXPECT_EQ(Finish(h), 7u);
    EXPECT_EQ(DispatchCount(), before) << "nothing reported after removal";
    EXPECT_NE(failing->FatalException, nullptr) << "the exception went on to the thread object, as without hooks";
    System::Free(failing);
    CloseHandle(go);
    // A thread object made now is not redirected.
    TWorker* later = CreateWorker<TWorker>(nullptr);
    // Waiting for the end first means that the slot is checked after the whole life of the thread.
    Classes_TThread_WaitFor(later);
    EXPECT_EQ(*ExecuteSlot(Test_TWorker), (void*)&TWorker::Execute);
    System::Free(later);
}

TEST_F(ThreadHooks, ThreadsCreatedDuringAFreezeRunAndAreRegistered) {
    TRawThread raw;
    SetEvent(raw.Go);
    FreezeThreads();
    DWORD id = 0;
    HANDLE h = CreateRaw(&raw, 0, &id);
    TWorker* w = CreateWorker<TWorker>(nullptr);
    const DWORD rawEnd = h ? WaitForSingleObject(h, 20000) : WAIT_FAILED;
    const DWORD workerEnd = WaitForSingleObject(w->Handle, 20000);
    ThawThreads();
    ClearExemptThreads();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rawEnd, WAIT_OBJECT_0);
    EXPECT_EQ(workerEnd, WAIT_OBJECT_0);
    EXPECT_TRUE(raw.AtStart.Found);
    EXPECT_EQ(Finish(h), 7u);
    EXPECT_EQ(Classes_TThread_WaitFor(w), 11);
    System::Free(w);
}

TEST_F(ThreadHooks, TheReportNamesAThreadObjectsClassAndItsCreator) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TWorker* w = CreateWorker<TWorker>(go);
    // Composed while the worker still waits for its event, so that the thread is alive and
    // registered when the report is made.
    const std::string report = ComposeBugReport(true, nullptr, nullptr, 0, 0, 0, false);
    SetEvent(go);
    Classes_TThread_WaitFor(w);
    const std::string heading = "\r\n\r\nthread " + verUduzore::IntToHexEx(w->ThreadID, 1, '0') + " (TWorker):\r\n";
    const size_t at = report.find(heading);
    ASSERT_NE(at, std::string::npos) << report;
    // The heading itself starts with the four characters of a blank line. Searching from at + 4
    // skips them and finds the blank line that ends the section; without one the section runs to
    // the end of the report.
    const size_t end = report.find("\r\n\r\n", at + 4);
    const std::string section = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string creator = ">> criado por main thread (" + verUduzore::IntToHexEx(GetCurrentThreadId(), 1, '0') + ") em:\r\n";
    const size_t creatorAt = section.find(creator);
    ASSERT_NE(creatorAt, std::string::npos) << section;
    // Searched from the creator heading on, so a match in the lines above it does not count.
    EXPECT_NE(section.find("CreateWorker", creatorAt), std::string::npos) << "the creating code is named: " << section;
    System::Free(w);
    CloseHandle(go);
}

// ---- The extra frame -------------------------------------------------------------------

namespace {
// Storing the handle here after each call gives InnerCreate and OuterCreate work to do before they
// return. The calls therefore cannot become jumps, and both frames stay on the stack.
volatile HANDLE lastHandle;
// Waits for its event: its entry must outlive the look at it.
DWORD WINAPI Hold(LPVOID event) { return WaitForSingleObject((HANDLE)event, INFINITE); }
HANDLE holdEvent;
__attribute__((noinline)) HANDLE InnerCreate(DWORD* id) {
    // Calls the hook by name instead of through the import, which gives the direct call that
    // CallBefore can decode.
    HANDLE h = HookCreateThread(nullptr, 0, Hold, holdEvent, 0, id);
    lastHandle = h;
    return h;
}
__attribute__((noinline)) HANDLE OuterCreate(DWORD* id) {
    HANDLE h = InnerCreate(id);
    lastHandle = h;
    return h;
}
// Stands for another routine in the import entry: it creates threads as usual, but its address is
// not that of kernel32's CreateThread.
HANDLE WINAPI ForwardCreateThread(LPSECURITY_ATTRIBUTES a, SIZE_T b, LPTHREAD_START_ROUTINE c, LPVOID d, DWORD e,
                                  LPDWORD f) {
    return reinterpret_cast<TCreateThread>(KernelCreateThread())(a, b, c, d, e, f);
}
}  // namespace

TEST_F(ThreadHooks, WithTheExtraFrameTheCreatorIsLookedForOneFrameFurtherOut) {
    // `creator` is the routine called just before the recorded address. Without the flag that is
    // the call of HookCreateThread inside InnerCreate; with it, the call of InnerCreate inside
    // OuterCreate.
    struct {
        bool skip;
        void* creator;
    } cases[] = {{false, (void*)&HookCreateThread}, {true, (void*)&InnerCreate}};
    for (const auto& c : cases) {
        skipExtraFrame = c.skip;
        holdEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD id = 0;
        HANDLE h = OuterCreate(&id);
        ASSERT_NE(h, nullptr);
        const TEntry e = Lookup(id);
        SetEvent(holdEvent);
        Finish(h);
        CloseHandle(holdEvent);
        EXPECT_TRUE(e.Found) << c.skip;
        EXPECT_EQ(CallBefore(e.CreatorAddr), c.creator) << c.skip;
    }
    // The flag is global and would shift the creator address in the tests that follow.
    skipExtraFrame = false;
}

// Does without the fixture, because bytes, import and flag must be in place before
// InstallThreadHooks looks at them.
TEST(SkipExtraFrame, ComesFromTheLinkerBytesWhenTheOwnImportLeadsElsewhere) {
    ASSERT_EQ(AttachThreadRegistry(), raCreated);
    HMODULE exe = GetModuleHandleA(nullptr);
    // The headers begin with a 4-byte signature, a 20-byte file header and the 2-byte magic of the
    // optional header. 4 + 20 + 2 = 26 is where the two linker version bytes lie.
    unsigned char* linker = reinterpret_cast<unsigned char*>(vuzAzore::GetImageNtHeaders(exe)) + 26;
    DWORD old;
    // Header and import pages may be write-protected, and this test writes to both directly.
    ASSERT_TRUE(VirtualProtect(linker, 2, PAGE_READWRITE, &old));
    ASSERT_TRUE(VirtualProtect(&ExeCreateThreadImport, 4, PAGE_READWRITE, &old));
    const unsigned char savedLinker[2] = {linker[0], linker[1]};
    void* const savedImport = ExeCreateThreadImport;
    ASSERT_EQ(savedImport, KernelCreateThread());
    struct {
        const char* label;
        unsigned char bytes[2];
        bool forwarded;  // the own import leads to another routine
        bool before, after;
    } cases[] = {
        {"SR, import elsewhere", {'S', 'R'}, true, false, true},
        {"other linker, import elsewhere", {savedLinker[0], savedLinker[1]}, true, true, false},
        {"SR, own import redirected: kept", {'S', 'R'}, false, false, false},
        {"other linker, own import redirected: kept", {savedLinker[0], savedLinker[1]}, false, true, true},
    };
    for (const auto& c : cases) {
        linker[0] = c.bytes[0];
        linker[1] = c.bytes[1];
        ExeCreateThreadImport = c.forwarded ? (void*)&ForwardCreateThread : savedImport;
        // In the two forwarded cases the flag starts as the opposite of the expected result, so
        // leaving it untouched would fail. In the other two it starts as expected and must stay,
        // whatever the linker bytes say.
        skipExtraFrame = c.before;
        InstallThreadHooks();
        EXPECT_EQ(skipExtraFrame, c.after) << c.label;
        RemoveThreadHooks();
        // Written back by hand, because the import held the forwarding routine when the hooks were
        // installed in the forwarded cases.
        ExeCreateThreadImport = savedImport;
    }
    linker[0] = savedLinker[0];
    linker[1] = savedLinker[1];
    skipExtraFrame = false;
    DetachThreadRegistry();
}

// ---- A library with a crash reporter of its own -------------------------------------

TEST(LibraryThreadHooks, PatchOnlyTheLibrarysOwnImport) {
    // The executable attaches first, so the library finds a registry and must join it. The
    // executable's hooks are not installed here, which leaves its imports real for comparison.
    ASSERT_EQ(AttachThreadRegistry(), raCreated);
    HMODULE peer = LoadLibraryA("thread_peer.dll");
    ASSERT_NE(peer, nullptr);
    auto proc = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(peer, name)); };
    auto attach = reinterpret_cast<int (*)()>(proc("PeerAttach"));
    auto detach = reinterpret_cast<void (*)()>(proc("PeerDetach"));
    auto install = reinterpret_cast<void (*)()>(proc("PeerInstall"));
    auto remove = reinterpret_cast<void (*)()>(proc("PeerRemove"));
    auto importValue = reinterpret_cast<void* (*)()>(proc("PeerImportValue"));
    auto hook = reinterpret_cast<void* (*)()>(proc("PeerHook"));
    auto create = reinterpret_cast<HANDLE (*)(HANDLE, DWORD*)>(proc("PeerCreateThread"));
    ASSERT_TRUE(attach && detach && install && remove && importValue && hook && create);
    void* real = KernelCreateThread();
    HMODULE rtl = GetModuleHandleA("_rtl.bpl");
    // Counted before the library installs anything, so that the later count shows whether the
    // package was touched.
    const int rtlReal = SlotsHolding(rtl, real);
    EXPECT_EQ(attach(), (int)raJoined);

    install();
    EXPECT_EQ(importValue(), hook());
    EXPECT_EQ(ExeCreateThreadImport, real) << "the executable's import is not the library's to change";
    EXPECT_EQ(SlotsHolding(rtl, real), rtlReal);
    EXPECT_EQ(SlotsHolding(rtl, hook()), 0);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE h = create(go, &id);
    ASSERT_NE(h, nullptr);
    const TEntry e = Lookup(id);
    EXPECT_TRUE(e.Found) << "registered in the shared registry";
    MEMORY_BASIC_INFORMATION mbi{};
    // For an address inside a loaded module the allocation base is the module's handle, so this
    // tells in which module the creating call lies.
    VirtualQuery((void*)(uintptr_t)e.CreatorAddr, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.AllocationBase, (void*)peer) << "created in the library";
    EXPECT_EQ(e.CreatorTid, GetCurrentThreadId());
    SetEvent(go);
    EXPECT_EQ(Finish(h), 5u);
    EXPECT_FALSE(Lookup(id).Found);
    CloseHandle(go);

    // The library's thread has ended by now. Its hook has to leave the import and the library has
    // to leave the registry before FreeLibrary unmaps its code and data.
    remove();
    EXPECT_EQ(importValue(), real);
    detach();
    FreeLibrary(peer);
    DetachThreadRegistry();
}

namespace {
DWORD WINAPI WaitForGo(LPVOID go) {
    WaitForSingleObject((HANDLE)go, INFINITE);
    return 5;
}
__attribute__((noinline)) HANDLE CreateWaiting(HANDLE go, DWORD* id) {
    return CreateThread(nullptr, 64 * 1024, WaitForGo, go, STACK_SIZE_PARAM_IS_A_RESERVATION, id);
}
// The registry's entries: how many belong to the ids given, and how many to
// threads that have ended.
struct TCount {
    size_t Of = 0, Ended = 0;
};
TCount CountEntries(const std::vector<DWORD>& ids) {
    TCount c;
    size_t steps = 0;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (const TThreadRegistryEntry* e = ThreadRegistry->Head; e && steps < 100000; e = e->Next, ++steps) {
        for (DWORD id : ids) c.Of += e->ThreadId == id;
        c.Ended += EntryThreadEnded(e, EntrySize(e));
    }
    ReleaseMutex(ThreadRegistry->ListMutex);
    return c;
}
}  // namespace

TEST_F(ThreadHooks, AThousandThreadsComeAndGoThroughTheHookAndOnlyTheLiveOnesAreListed) {
    // Created through the hook (the program's own import), all alive at once,
    // then ended in halves: the registry holds an entry for each live one and
    // none for an ended one, each with its creator.
    const size_t n = 1000;
    HANDLE go[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::vector<HANDLE> threads;
    std::vector<DWORD> ids;
    for (size_t i = 0; i < n; ++i) {
        DWORD id = 0;
        HANDLE h = CreateWaiting(go[i % 2], &id);
        if (!h) break;
        threads.push_back(h);
        ids.push_back(id);
    }
    EXPECT_EQ(threads.size(), n) << "threads could not be created";
    if (threads.size() == n) {
        TCount c = CountEntries(ids);
        EXPECT_EQ(c.Of, n);
        EXPECT_EQ(c.Ended, 0u);
        for (DWORD id : {ids.front(), ids[n / 2], ids.back()}) {
            TEntry e = Lookup(id);
            EXPECT_TRUE(e.Found);
            EXPECT_EQ(e.CreatorTid, GetCurrentThreadId());
            EXPECT_EQ(SlotCallBefore(e.CreatorAddr), (void*)&ExeCreateThreadImport);
        }
        // The even ones end.
        SetEvent(go[0]);
        std::vector<DWORD> ended, live;
        for (size_t i = 0; i < n; i += 2) {
            EXPECT_EQ(WaitForSingleObject(threads[i], 20000), (DWORD)WAIT_OBJECT_0);
            ended.push_back(ids[i]);
            live.push_back(ids[i + 1]);
        }
        c = CountEntries(ended);
        EXPECT_EQ(c.Of, 0u) << "entries of ended threads";
        EXPECT_EQ(c.Ended, 0u);
        EXPECT_EQ(CountEntries(live).Of, n / 2);
    }
    SetEvent(go[0]);
    SetEvent(go[1]);
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 20000), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(h, &code);
        EXPECT_EQ(code, 5u);
        CloseHandle(h);
    }
    TCount c = CountEntries(ids);
    EXPECT_EQ(c.Of, 0u);
    EXPECT_EQ(c.Ended, 0u);
    CloseHandle(go[0]);
    CloseHandle(go[1]);
}
