// The trace export in a program of its own: what lands on the clipboard,
// which threads it shows, and what it leaves in the thread registry.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <string>

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"
#include "hooks/TraceExport.h"
#include "report/BugReport.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"

namespace {

class Environment : public ::testing::Environment {
    void SetUp() override {
        GetSystemTime(&InstallTime);
        // Expecting raCreated means the registry must be made by this very process, not joined. A
        // failed ASSERT in a global SetUp keeps the tests from running, so they can rely on
        // ThreadRegistry being there.
        ASSERT_EQ(AttachThreadRegistry(), raCreated);
    }
    void TearDown() override { DetachThreadRegistry(); }
};
// Registered during static initialization, before RUN_ALL_TESTS. GoogleTest takes ownership of the
// object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Hex(DWORD v) { return verUduzore::IntToHexEx(v, 1, '0'); }

// The clipboard is one resource for the whole desktop and another program may hold it for a
// moment, so this retries for about 2 seconds (200 tries, 10 ms apart). After true the clipboard
// is open, and the caller has to close it.
bool OpenClipboardSoon() {
    for (int i = 0; i < 200; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

void PutOnClipboard(const std::string& text) {
    ASSERT_TRUE(OpenClipboardSoon());
    EmptyClipboard();
    // SetClipboardData wants movable memory, and CF_TEXT ends at a null byte, hence the extra
    // byte.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
    GlobalUnlock(block);
    // On success the system owns the block and it must not be freed here; only a refused block is
    // still ours.
    if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
    CloseClipboard();
}

std::string ClipboardText() {
    std::string text;
    // This text holds no report header, so a busy clipboard fails ExpectHangForm instead of
    // passing as an empty result.
    if (!OpenClipboardSoon()) return "<clipboard busy>";
    // The handle stays the clipboard's property: the text is copied out before CloseClipboard, and
    // the handle isn't freed.
    HANDLE data = GetClipboardData(CF_TEXT);
    if (data) {
        const char* p = (const char*)GlobalLock(data);
        if (p) text = p;
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

// The registry entry of a thread, read directly.
struct TEntry {
    // The defaults are also the answer for a thread without an entry, so two snapshots of an
    // unregistered thread compare equal.
    bool Found = false;
    std::string Name, CreatorText;
    DWORD CreatorAddr = 0, CreatorTid = 0;
};
TEntry EntryOf(DWORD threadId) {
    TEntry entry;
    // The list is walked under its mutex because other threads may change it. The strings are
    // copied, so the snapshot stays valid after the release and after the entry is gone.
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next) {
        if (e->ThreadId != threadId) continue;
        entry.Found = true;
        entry.Name = e->Name ? e->Name : "";
        // Entries come in different sizes, and one of 12 bytes or less has no creator fields;
        // reading them would run past its end. Such an entry gives the same snapshot as one whose
        // creator fields are empty.
        if (EntrySize(e) > 12) {
            entry.CreatorText = e->CreatorText ? e->CreatorText : "";
            entry.CreatorAddr = e->CreatorAddr;
            entry.CreatorTid = e->CreatorTid;
        }
        break;
    }
    ReleaseMutex(ThreadRegistry->ListMutex);
    return entry;
}

// What a hang-form report of this program holds in any case.
void ExpectHangForm(const std::string& report) {
    EXPECT_NE(report.find("data/hora         : "), std::string::npos) << "no header";
    // The text comes from this program's own settings. The line breaks on both sides make sure it
    // fills the whole line.
    EXPECT_NE(report.find("\r\nmensagem de erro  : Rastreamento exportado.\r\n"), std::string::npos);
    EXPECT_EQ(report.find("classe do erro"), std::string::npos) << "an exception line in the hang form";
    const std::string mainThread = "\r\n\r\nmain thread (" + Hex(System_MainThreadID) + "):\r\n";
    EXPECT_NE(report.find(mainThread), std::string::npos) << "no main thread section";
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the "d" of "dulos" would become part of \xf3.
    EXPECT_NE(report.find("\r\n\r\nm\xf3" "dulos:\r\n"), std::string::npos) << "no module list";
    EXPECT_EQ(report.find(ComposeErrorText), std::string::npos) << "composing failed";
}

TEST(TraceExport, AThreadStartedAtItLeavesTheHangFormOnTheClipboard) {
    // Known old text, so that a report left by an earlier test can't be taken for this one's.
    PutOnClipboard("antes");
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, (LPTHREAD_START_ROUTINE)(void*)&vuzOdozuDodazar, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed GetExitCodeThread can't look like the expected 0.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    std::string report = ClipboardText();
    ExpectHangForm(report);
    // Two searches cover both heading styles: for id 0x1234, "1234)" finds a named thread, as in
    // "main thread (1234)", and "thread 1234" finds an unnamed one.
    EXPECT_EQ(report.find(Hex(id) + ")"), std::string::npos) << "a section for the exporting thread";
    EXPECT_EQ(report.find("thread " + Hex(id)), std::string::npos) << "a section for the exporting thread";
    EXPECT_FALSE(EntryOf(id).Found) << "its registry entry stayed";
}

// Started from outside, as a debugging tool would: tracecall.exe starts a
// thread at this program's export (the program exports it like Orq.exe).
TEST(TraceExport, AThreadStartedFromAnotherProcess) {
    PutOnClipboard("antes");
    char exe[MAX_PATH], dir[MAX_PATH], command[3 * MAX_PATH], out[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    strcpy(dir, exe);
    *strrchr(dir, '\\') = 0;
    // The process id in the name keeps runs at the same time from sharing an output file.
    snprintf(out, sizeof out, "%s\\tracecall-%lu.txt", dir, GetCurrentProcessId());
    snprintf(command, sizeof command, "\"%s\\tracecall.exe\" remote %lu \"%s\"", dir, GetCurrentProcessId(), exe);
    // The child gets the output file only if the handle is inheritable and CreateProcessA is also
    // told to inherit handles.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(out, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = output;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(output);
    const DWORD wait = WaitForSingleObject(pi.hProcess, 90000);
    // After a timeout the exit code read below is 1 or STILL_ACTIVE (259), so the check for 0
    // fails either way.
    if (wait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string said;
    if (FILE* f = fopen(out, "rb")) {
        char buffer[512];
        size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        said.assign(buffer, n);
        fclose(f);
    }
    // Deleted before the assertions, so a failing run leaves no file behind.
    DeleteFileA(out);
    ASSERT_EQ(code, 0u) << said;
    unsigned long remoteId = 0, exitCode = 1;
    const char* at = strstr(said.c_str(), " thread ");
    // The id is read as hex and the exit code as decimal: " thread 1a4 exit 0" gives 420 and 0.
    ASSERT_TRUE(at && sscanf(at, " thread %lx exit %lu", &remoteId, &exitCode) == 2) << said;
    EXPECT_EQ(exitCode, 0u);
    std::string report = ClipboardText();
    ExpectHangForm(report);
    EXPECT_EQ(report.find(Hex(remoteId) + ")"), std::string::npos) << "a section for the remote thread";
    EXPECT_EQ(report.find("thread " + Hex(remoteId)), std::string::npos) << "a section for the remote thread";
    EXPECT_FALSE(EntryOf(remoteId).Found) << "its registry entry stayed";
}

TEST(TraceExport, CalledFromTheMainThreadItKeepsTheMainThread) {
    PutOnClipboard("antes");
    ASSERT_EQ(GetCurrentThreadId(), System_MainThreadID);
    // A nonzero argument shows that the result doesn't depend on it.
    EXPECT_EQ(vuzOdozuDodazar(12345), 0u);
    ExpectHangForm(ClipboardText());
    TEntry entry = EntryOf(GetCurrentThreadId());
    EXPECT_TRUE(entry.Found);
    EXPECT_EQ(entry.Name, "main thread");
    EXPECT_EQ(GetThreadName(GetCurrentThreadId(), false), "main thread (" + Hex(GetCurrentThreadId()) + ")");
}

// A thread that runs the export when told and then waits, so that its entry
// can be looked at while it still runs.
struct TWorker {
    HANDLE go, done, end, thread = nullptr;
    DWORD id = 0;
    std::string report;
    TWorker() {
        // All three events are manual-reset: once set they stay set, so a signal given before the
        // wait isn't lost and setting one twice does no harm.
        go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Started last, because Body uses the events through this pointer at once.
        thread = CreateThread(nullptr, 0, &Body, this, 0, &id);
    }
    ~TWorker() {
        // Sets go as well as end, so a worker whose test stopped early still gets through both
        // waits. The thread must be finished before the handles and this object go away.
        SetEvent(go);
        SetEvent(end);
        WaitForSingleObject(thread, 30000);
        CloseHandle(thread);
        CloseHandle(go);
        CloseHandle(done);
        CloseHandle(end);
    }
    static DWORD WINAPI Body(void* p) {
        TWorker* self = (TWorker*)p;
        WaitForSingleObject(self->go, INFINITE);
        vuzOdozuDodazar(0);
        SetEvent(self->done);
        WaitForSingleObject(self->end, INFINITE);
        return 0;
    }
};

TEST(TraceExport, TheCallersEntryIsPutBack) {
    struct TCase {
        const char* label;
        const char* name;
        const char* creatorText;
        DWORD creatorAddr;
    } cases[] = {
        {"named", "trabalhador", "", 0},
        {"created, unnamed", "", "TMinhaThread", 0x401234},
        {"named and created", "leitor", "TLeitor", 0x405678},
        {"not registered", nullptr, nullptr, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TWorker worker;
        ASSERT_NE(worker.thread, nullptr);
        // A null name stands for the case without registration; the main thread is given as the
        // creator for the others.
        if (c.name) SetThreadInfo(worker.id, worker.thread, c.name, c.creatorText, c.creatorAddr, GetCurrentThreadId());
        const TEntry before = EntryOf(worker.id);
        EXPECT_EQ(before.Found, c.name != nullptr);
        PutOnClipboard("antes");
        SetEvent(worker.go);
        // From done until the destructor sets end, the worker waits inside Body, so the entry read
        // below belongs to a live thread.
        ASSERT_EQ(WaitForSingleObject(worker.done, 60000), WAIT_OBJECT_0);
        std::string report = ClipboardText();
        ExpectHangForm(report);
        EXPECT_EQ(report.find(Hex(worker.id) + ")"), std::string::npos) << "the exporting thread is shown";
        const TEntry after = EntryOf(worker.id);
        EXPECT_EQ(after.Found, before.Found);
        EXPECT_EQ(after.Name, before.Name);
        EXPECT_EQ(after.CreatorText, before.CreatorText);
        EXPECT_EQ(after.CreatorAddr, before.CreatorAddr);
        EXPECT_EQ(after.CreatorTid, before.CreatorTid);
        SetThreadName(worker.id, "");
    }
}

// A damaged registry makes the export fault at its first step: the fault
// stays inside, the thread ends normally and the list lock is free again.
TEST(TraceExport, AFaultInsideDoesNotEndTheProcess) {
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    TThreadRegistryEntry* head = ThreadRegistry->Head;
    // Windows keeps the lowest 64 KB of the address space unmapped, so reading an entry at 0x10
    // raises an access violation.
    ThreadRegistry->Head = (TThreadRegistryEntry*)(uintptr_t)0x10;
    // Released before the thread starts, as a mutex still held here would block the export instead
    // of letting it fault.
    ReleaseMutex(ThreadRegistry->ListMutex);

    HANDLE thread = CreateThread(nullptr, 0, (LPTHREAD_START_ROUTINE)(void*)&vuzOdozuDodazar, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const DWORD wait = WaitForSingleObject(thread, 60000);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);

    const DWORD lock = WaitForSingleObject(ThreadRegistry->ListMutex, 5000);
    // The real list is put back whatever the wait gave, and before the checks, because the later
    // code walks it again.
    ThreadRegistry->Head = head;
    // WAIT_ABANDONED also hands over ownership, so it needs a release too. It still fails the last
    // check, since it means a thread ended while holding the lock.
    if (lock == WAIT_OBJECT_0 || lock == WAIT_ABANDONED) ReleaseMutex(ThreadRegistry->ListMutex);
    EXPECT_EQ(wait, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(lock, (DWORD)WAIT_OBJECT_0) << "the list lock was not released";
}

}  // namespace
