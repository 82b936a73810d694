// The ring of the crash reporter's own notes and their way to the debugger.
#include "process/CrashNotes.h"

#include "System.h"

namespace {

static_assert((CrashNoteRingSize & (CrashNoteRingSize - 1)) == 0, "the ring's size is a power of two");

// A place's Serial is the serial of the note it holds (0: none yet), or
// kWriting while a writer fills it. The fields are read only between two
// reads of Serial that agree (a reader never waits for a writer).
const LONG kWriting = -1;

struct TSlot {
    volatile LONG Serial;
    volatile uint16_t Code;
    volatile DWORD A, B, ThreadId, Tick;
};
TSlot ring[CrashNoteRingSize];
volatile LONG lastSerial;   // the newest serial handed out
volatile LONG dropped;
volatile LONG outputHolds;
volatile LONG writingOut;   // 1 while a thread writes the notes to the debugger
DWORD writtenOut;           // the newest serial written out (or given up)
DWORD stalledAt;            // a place that was still being written at the last output

TSlot& SlotOf(DWORD serial) { return ring[(serial - 1) & (CrashNoteRingSize - 1)]; }

LONG ReadSerial(const TSlot& s) { return __atomic_load_n(&s.Serial, __ATOMIC_ACQUIRE); }

// The note of that serial, when its place holds it whole now.
bool ReadNote(DWORD serial, TCrashNote& note) {
    const TSlot& s = SlotOf(serial);
    if ((DWORD)ReadSerial(s) != serial) return false;
    note.Serial = serial;
    note.Code = s.Code;
    note.Reserved = 0;
    note.A = s.A;
    note.B = s.B;
    note.ThreadId = s.ThreadId;
    note.Tick = s.Tick;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return (DWORD)ReadSerial(s) == serial;
}

// ---- The debugger's lines ----------------------------------------------------

struct TLine {
    char Text[160];
    size_t Length = 0;
    void Put(const char* s) {
        while (*s && Length < sizeof Text - 1) Text[Length++] = *s++;
    }
    void Hex(DWORD v) {
        for (int shift = 28; shift >= 0 && Length < sizeof Text - 1; shift -= 4)
            Text[Length++] = "0123456789ABCDEF"[(v >> shift) & 15];
    }
    void Dec(DWORD v) {
        char digits[10];
        int n = 0;
        do digits[n++] = (char)('0' + v % 10); while ((v /= 10) && n < 10);
        while (n && Length < sizeof Text - 1) Text[Length++] = digits[--n];
    }
    void Send() {
        Text[Length] = 0;
        OutputDebugStringA(Text);
        Length = 0;
    }
};

void SendNote(const TCrashNote& n) {
    TLine line;
    line.Put("rezEzudar note "), line.Dec(n.Serial), line.Put(" "), line.Put(CrashNoteName(n.Code));
    line.Put(" a="), line.Hex(n.A), line.Put(" b="), line.Hex(n.B);
    line.Put(" thread="), line.Hex(n.ThreadId), line.Put(" tick="), line.Hex(n.Tick), line.Put("\n");
    line.Send();
}

void SendLost(DWORD from, DWORD to) {
    TLine line;
    line.Put("rezEzudar notes "), line.Dec(from), line.Put(" to "), line.Dec(to);
    line.Put(" lost (overwritten before they were written out)\n");
    line.Send();
}

}  // namespace

void AddCrashNote(TCrashNoteCode code, DWORD a, DWORD b) {
    const DWORD serial = (DWORD)InterlockedIncrement(&lastSerial);
    TSlot& s = SlotOf(serial);
    // The place is taken only from an older note: a writer stopped in the
    // middle keeps it (this note is dropped), and a note that comes late
    // never overwrites a newer one.
    const LONG seen = ReadSerial(s);
    if (seen == kWriting || (DWORD)seen >= serial ||
        InterlockedCompareExchange(&s.Serial, kWriting, seen) != seen) {
        InterlockedIncrement(&dropped);
        return;
    }
    s.Code = code;
    s.A = a;
    s.B = b;
    s.ThreadId = GetCurrentThreadId();
    s.Tick = GetTickCount();
    InterlockedExchange(&s.Serial, (LONG)serial);
}

void NoteSwallowedFault(TNotePlace place) {
    DWORD address = 0;
    if (System::TRaiseFrame* frame = System_RaiseList()) address = (DWORD)(uintptr_t)frame->ExceptAddr;
    AddCrashNote(cnFaultSwallowed, place, address);
}

size_t CopyNewestCrashNotes(TCrashNote* out, size_t most) {
    const DWORD last = CrashNotesWritten();
    size_t n = 0;
    for (DWORD k = last; k > 0 && n < most && last - k < CrashNoteRingSize; --k)
        if (ReadNote(k, out[n])) ++n;
    return n;
}

DWORD CrashNotesWritten() { return (DWORD)__atomic_load_n(&lastSerial, __ATOMIC_ACQUIRE); }
DWORD CrashNotesDropped() { return (DWORD)__atomic_load_n(&dropped, __ATOMIC_ACQUIRE); }

void HoldCrashNoteOutput(bool hold) {
    if (hold) InterlockedIncrement(&outputHolds);
    else InterlockedDecrement(&outputHolds);
}

size_t WriteCrashNotesToDebugger() {
    if (__atomic_load_n(&outputHolds, __ATOMIC_ACQUIRE) > 0) return 0;
    if (InterlockedCompareExchange(&writingOut, 1, 0) != 0) return 0;
    size_t lines = 0;
    const DWORD last = CrashNotesWritten();
    // Older than the ring holds: overwritten before they could be written.
    if (last - writtenOut > CrashNoteRingSize) {
        SendLost(writtenOut + 1, last - CrashNoteRingSize);
        ++lines;
        writtenOut = last - CrashNoteRingSize;
    }
    while (writtenOut < last) {
        const DWORD k = writtenOut + 1;
        TCrashNote note;
        if (ReadNote(k, note)) {
            SendNote(note);
            ++lines;
        } else if (const LONG held = ReadSerial(SlotOf(k)); held != kWriting && (DWORD)held > k) {
            SendLost(k, k);  // overwritten meanwhile
            ++lines;
        } else if (stalledAt != k) {
            // Still being written: it is waited for until the next output.
            stalledAt = k;
            break;
        } else {
            // Still not whole at the output after: its writer stopped in
            // the middle (or was dropped); it is given up.
            SendLost(k, k);
            ++lines;
        }
        writtenOut = k;
    }
    InterlockedExchange(&writingOut, 0);
    return lines;
}

const char* CrashNoteName(uint16_t code) {
    switch (code) {
        case cnThreadLeftRunning: return "ThreadLeftRunning";
        case cnContextNotRead: return "ContextNotRead";
        case cnLocksNotJudged: return "LocksNotJudged";
        case cnSectionWithoutTrace: return "SectionWithoutTrace";
        case cnReportCut: return "ReportCut";
        case cnThreadNamesLeftOut: return "ThreadNamesLeftOut";
        case cnFaultSwallowed: return "FaultSwallowed";
        case cnSaveFailed: return "SaveFailed";
        case cnMailNotSent: return "MailNotSent";
        default: return "Note";
    }
}
