// The ring of the crash reporter's own notes: what a note holds, the newest
// kept when it wraps, many writers and a reader at once, a guard's note of
// the fault it swallowed, and the lines that go to the debugger output (seen
// here through a vectored handler, which meets OutputDebugStringA's
// exception before anything else).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Sysutils.h"
#include "System.h"
#include "process/CrashNotes.h"

namespace {

// Codes the product does not use, so that the tests' notes are told apart.
const TCrashNoteCode kTestCode = (TCrashNoteCode)0x7A01;
const TCrashNoteCode kTestCode2 = (TCrashNoteCode)0x7A02;

std::vector<TCrashNote> Newest(size_t most) {
    std::vector<TCrashNote> notes(most);
    notes.resize(CopyNewestCrashNotes(notes.data(), most));
    return notes;
}

// ---- The debugger's output, caught in process ------------------------------

const DWORD kDebugPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C
std::vector<std::string>* debugLines;

LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == kDebugPrint && r->NumberParameters >= 2 && debugLines) {
        const char* text = (const char*)r->ExceptionInformation[1];
        if (text && std::string(text).compare(0, 9, "rezEzudar") == 0) debugLines->push_back(text);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The lines written to the debugger while it lives.
struct DebugOutput {
    std::vector<std::string> lines;
    void* handler;
    DebugOutput() {
        debugLines = &lines;
        handler = AddVectoredExceptionHandler(1, CatchDebugPrint);
    }
    ~DebugOutput() {
        RemoveVectoredExceptionHandler(handler);
        debugLines = nullptr;
    }
};

std::string Hex8(DWORD v) {
    char b[9];
    for (int i = 7; i >= 0; --i, v >>= 4) b[i] = "0123456789ABCDEF"[v & 15];
    b[8] = 0;
    return b;
}

}  // namespace

TEST(CrashNotes, ANoteHoldsItsCodeNumbersThreadAndTick) {
    const DWORD before = CrashNotesWritten();
    const DWORD tick = GetTickCount();
    AddCrashNote(kTestCode, 0x12345678, 0x9ABCDEF0);
    std::vector<TCrashNote> n = Newest(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Serial, before + 1);
    EXPECT_EQ(n[0].Code, kTestCode);
    EXPECT_EQ(n[0].A, 0x12345678u);
    EXPECT_EQ(n[0].B, 0x9ABCDEF0u);
    EXPECT_EQ(n[0].ThreadId, GetCurrentThreadId());
    EXPECT_LE(n[0].Tick - tick, 5000u);
    EXPECT_EQ(CrashNotesWritten(), before + 1);
}

// Written three times round: the ring keeps exactly the newest notes, in
// order, and a copy of fewer gives the newest of them.
TEST(CrashNotes, TheRingWrapsKeepingTheNewest) {
    const DWORD total = 3 * CrashNoteRingSize + 17;
    for (DWORD i = 0; i < total; ++i) AddCrashNote(kTestCode, i, ~i);
    const DWORD last = CrashNotesWritten();
    std::vector<TCrashNote> all = Newest(CrashNoteRingSize + 10);
    ASSERT_EQ(all.size(), CrashNoteRingSize) << "as many as the ring holds, no more";
    for (size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(all[k].Serial, last - k);
        EXPECT_EQ(all[k].A, total - 1 - k);
        EXPECT_EQ(all[k].B, ~(total - 1 - k));
    }
    const struct {
        const char* label;
        size_t most;
    } cases[] = {{"none", 0}, {"one", 1}, {"five", 5}, {"all but one", CrashNoteRingSize - 1}};
    for (const auto& c : cases) {
        std::vector<TCrashNote> some = Newest(c.most);
        ASSERT_EQ(some.size(), c.most) << c.label;
        for (size_t k = 0; k < some.size(); ++k) EXPECT_EQ(some[k].A, total - 1 - k) << c.label;
    }
}

namespace {

const int kWriters = 8;
const DWORD kEach = 5000;

struct TShared {
    HANDLE go;
    DWORD ids[kWriters];
    volatile LONG done;
    volatile LONG torn, unordered, copies;
};
struct TWriter {
    TShared* s;
    int index;
};

// A note of writer w carries A = w << 24 | its sequence number, B = ~A.
void CheckCopy(TShared& s, const TCrashNote* n, size_t count) {
    DWORD lastSeq[kWriters];
    for (DWORD& v : lastSeq) v = 0xFFFFFFFF;
    for (size_t k = 0; k < count; ++k) {
        if (k && n[k].Serial >= n[k - 1].Serial) InterlockedIncrement(&s.unordered);
        if (n[k].Code != kTestCode2) continue;
        const int w = (int)(n[k].A >> 24);
        if (w >= kWriters || n[k].B != ~n[k].A || n[k].ThreadId != s.ids[w]) {
            InterlockedIncrement(&s.torn);
            continue;
        }
        const DWORD seq = n[k].A & 0xFFFFFF;
        if (seq >= lastSeq[w]) InterlockedIncrement(&s.unordered);
        lastSeq[w] = seq;
    }
}

DWORD WINAPI WriteNotes(void* p) {
    TWriter& w = *(TWriter*)p;
    WaitForSingleObject(w.s->go, 10000);
    for (DWORD i = 0; i < kEach; ++i) {
        const DWORD a = ((DWORD)w.index << 24) | i;
        AddCrashNote(kTestCode2, a, ~a);
    }
    InterlockedIncrement(&w.s->done);
    return 0;
}

DWORD WINAPI ReadNotes(void* p) {
    TShared& s = *(TShared*)p;
    static TCrashNote copy[CrashNoteRingSize];
    WaitForSingleObject(s.go, 10000);
    const DWORD start = GetTickCount();
    do {
        CheckCopy(s, copy, CopyNewestCrashNotes(copy, CrashNoteRingSize));
        InterlockedIncrement(&s.copies);
    } while (s.done < kWriters && GetTickCount() - start < 60000);
    return 0;
}

}  // namespace

// Eight writers and a reader at once, bounded: no note read is torn (its B
// is its A's complement, its thread the writer's), every copy runs from new
// to old, each writer's notes come in its own order, and every serial
// handed out is a note kept or a note dropped.
TEST(CrashNotes, ManyWritersAndAReaderAtOnce) {
    TShared shared{};
    shared.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TWriter writers[kWriters];
    const DWORD firstSerial = CrashNotesWritten() + 1;
    const DWORD droppedBefore = CrashNotesDropped();
    HANDLE threads[kWriters + 1];
    for (int i = 0; i < kWriters; ++i) {
        writers[i] = {&shared, i};
        threads[i] = CreateThread(nullptr, 0, WriteNotes, &writers[i], CREATE_SUSPENDED, &shared.ids[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    threads[kWriters] = CreateThread(nullptr, 0, ReadNotes, &shared, 0, nullptr);
    ASSERT_NE(threads[kWriters], nullptr);
    for (int i = 0; i < kWriters; ++i) ResumeThread(threads[i]);
    SetEvent(shared.go);
    EXPECT_EQ(WaitForMultipleObjects(kWriters + 1, threads, TRUE, 90000), WAIT_OBJECT_0) << "writers or reader stuck";
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(shared.go);

    const DWORD last = CrashNotesWritten();
    const DWORD dropped = CrashNotesDropped() - droppedBefore;
    EXPECT_EQ(last - firstSerial + 1, kWriters * kEach) << "one serial per note";
    std::vector<TCrashNote> kept = Newest(CrashNoteRingSize);
    CheckCopy(shared, kept.data(), kept.size());
    EXPECT_GE(kept.size() + dropped, CrashNoteRingSize) << "a place neither kept nor dropped";
    EXPECT_EQ(shared.torn, 0) << "notes read half written";
    EXPECT_EQ(shared.unordered, 0) << "notes out of their order";
    EXPECT_GT(shared.copies, 0);
    printf("[figures] %d writers x %lu notes, %ld copies read meanwhile, %lu dropped\n", kWriters,
           (unsigned long)kEach, (long)shared.copies, (unsigned long)dropped);
}

namespace {
__attribute__((noinline)) void RaiseInGuard(DWORD& noted) {
    System::TryExcept([] { Sysutils::RaiseNew<Sysutils::Exception>("falha de teste"); },
                      [&](System::TObject*) {
                          NoteSwallowedFault(npSave);
                          noted = CrashNotesWritten();
                      });
}
}  // namespace

TEST(CrashNotes, AGuardNotesTheFaultItSwallowed) {
    DWORD noted = 0;
    RaiseInGuard(noted);
    std::vector<TCrashNote> n = Newest(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Serial, noted);
    EXPECT_EQ(n[0].Code, cnFaultSwallowed);
    EXPECT_EQ(n[0].A, (DWORD)npSave);
    EXPECT_NE(n[0].B, 0u) << "the raise's address";
}

// The lines, each note once, in order; nothing while the output is held;
// the notes overwritten before they were written out told in one line.
TEST(CrashNotes, TheDebuggerGetsEachNoteOnceAndNothingWhileHeld) {
    DebugOutput out;
    WriteCrashNotesToDebugger();  // what earlier tests left
    out.lines.clear();

    AddCrashNote(cnSaveFailed, 5, 1);
    const DWORD first = CrashNotesWritten();
    AddCrashNote(cnThreadLeftRunning, 0x1A4, lrDeadline);
    HoldCrashNoteOutput(true);
    EXPECT_EQ(WriteCrashNotesToDebugger(), 0u) << "held";
    HoldCrashNoteOutput(false);
    EXPECT_TRUE(out.lines.empty());
    EXPECT_EQ(WriteCrashNotesToDebugger(), 2u);
    ASSERT_EQ(out.lines.size(), 2u) << "the vectored handler did not see OutputDebugStringA's lines";
    const std::string firstLine = "rezEzudar note " + std::to_string(first) + " SaveFailed a=00000005 b=00000001 thread=" +
                                  Hex8(GetCurrentThreadId()) + " tick=";
    EXPECT_EQ(out.lines[0].compare(0, firstLine.size(), firstLine), 0) << out.lines[0];
    EXPECT_EQ(out.lines[0].back(), '\n');
    EXPECT_NE(out.lines[1].find(" ThreadLeftRunning a=000001A4 b=00000001 "), std::string::npos) << out.lines[1];
    EXPECT_EQ(WriteCrashNotesToDebugger(), 0u) << "written once";

    out.lines.clear();
    const DWORD from = CrashNotesWritten() + 1;
    for (DWORD i = 0; i < CrashNoteRingSize + 40; ++i) AddCrashNote(kTestCode, i);
    EXPECT_EQ(WriteCrashNotesToDebugger(), CrashNoteRingSize + 1);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines[0], "rezEzudar notes " + std::to_string(from) + " to " + std::to_string(from + 39) +
                                " lost (overwritten before they were written out)\n");
    EXPECT_NE(out.lines.back().find(" Note a=" + Hex8(CrashNoteRingSize + 39) + " "), std::string::npos)
        << out.lines.back();
}
