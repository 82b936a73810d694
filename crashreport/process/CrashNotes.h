// The crash reporter's own notes: what it could not do and why (a thread
// left running at the freeze's deadline, registers not read, a report
// section cut, a save that failed, a fault that a guard swallowed...).
//
// A fixed ring of short fixed-size records in static memory. Writing a note
// allocates nothing, takes no lock and never enters the loader (one
// interlocked increment claims its place), so it may be done anywhere: in a
// freeze with other threads suspended, in the crash path, on a thread whose
// heap is lost. The notes never go into the report (its format stays); tests
// read them, and they go to the debugger output (OutputDebugStringA) when no
// request is being handled, never while threads may be frozen.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

enum TCrashNoteCode : uint16_t {
    cnNone = 0,
    // A: the thread; B: why (TLeftRunning).
    cnThreadLeftRunning = 1,
    // A: why (TContextNotRead); B: the handle the registers were asked for.
    cnContextNotRead = 2,
    // The locks of a set of suspended threads could not be judged (a lock
    // taken by a thread not yet written in it, or the heap probe failed).
    // A: the threads of the set.
    cnLocksNotJudged = 3,
    // A thread's section has no trace (its registers could not be had).
    // A: the thread.
    cnSectionWithoutTrace = 4,
    // The composition failed and the report was closed early. A: how far
    // it got (0 thread sections, 1 header lines, 2 modules and
    // disassembly); B: the fault's address.
    cnReportCut = 5,
    // The threads' names were left out: the registry's list lock was not
    // had in time. A: the wait's result.
    cnThreadNamesLeftOut = 6,
    // A guard swallowed a fault. A: where (TNotePlace); B: the fault's
    // address (0: unknown).
    cnFaultSwallowed = 7,
    // The report was not saved. A: the system's last error; B: 1 an
    // automatic save, 0 the user's.
    cnSaveFailed = 8,
    // The report was not mailed (no channel delivered it). A: 1 a silent
    // (automatic) mail, 0 the user's; B: 1 not tried (the loader's lock
    // held by this thread).
    cnMailNotSent = 9,
};

// Why a thread was left running by a freeze (cnThreadLeftRunning's B).
enum TLeftRunning : DWORD {
    lrDeadline = 1,        // not caught by the freeze's deadline
    lrContextRefused = 2,  // the system refused its registers
};

// Why registers were not read (cnContextNotRead's A).
enum TContextNotRead : DWORD {
    cnrRefused = 1,     // GetThreadContext failed (no right, the thread is gone)
    cnrNoAnswer = 2,    // the reader did not answer in time and was given up
    cnrNoReader = 3,    // no reader could be had
    cnrNotCopied = 4,   // the handle could not be duplicated for the reader
};

// The guards that leave a note when they swallow a fault (cnFaultSwallowed's A).
enum TNotePlace : DWORD {
    npRequest = 1,          // the whole flow of one request
    npHandlingDispatch,     // a dispatch in its last guard
    npBoxPreparation,       // the first box's windows made ahead
    npPresentation,         // the box, console or page
    npRegistryNames,        // the threads' names read from the registry
    npReportHeader,         // the header's lines after a failed composition
    npReportClosing,        // closing a failed composition
    npModuleList,           // the loader's list walked
    npClientName,           // the terminal client's name
    npSave,                 // the save
    npMail,                 // the mail
    npTraceExport,          // the trace export
    npRestorePatches,       // the patches undone at removal
    npRemoval,              // the removal at finalisation
    npLastWordsName,        // the report file's name for the last words
    npHookInstall,          // the run-time hooks put in place
    npReportObject,         // the exception object a system exception is reported with
    npReportObjectFree,     // that object released
    npRecordObject,         // the run-time library's object for a system exception
    npThreadNameFromObject, // the thread's name taken from a thread-naming exception
    npExceptionMessage,     // the message of a system exception
    npMailServerLookup,     // the mail exchanger looked up over DNS
};

// One note. Serial counts the notes written in this process, from 1.
struct TCrashNote {
    DWORD Serial;
    uint16_t Code;      // TCrashNoteCode
    uint16_t Reserved;
    DWORD A, B;
    DWORD ThreadId;     // the thread that wrote the note
    DWORD Tick;         // GetTickCount when it was written
};
static_assert(sizeof(TCrashNote) == 24, "a note is 24 bytes");

// How many notes the ring keeps: the newest ones.
constexpr size_t CrashNoteRingSize = 256;

// Writes a note. Allocates nothing, takes no lock, never raises. A note
// that meets its place still being written (a writer stopped in the middle,
// CrashNoteRingSize notes earlier) is dropped and counted (CrashNotesDropped).
void AddCrashNote(TCrashNoteCode code, DWORD a = 0, DWORD b = 0);
// A note for a guard that swallowed a fault: cnFaultSwallowed with the
// address of the exception on the current thread's raise list. Call it
// from the guard's handler. Never raises.
void NoteSwallowedFault(TNotePlace place);

// Copies the newest notes (at most `most`), newest first; returns how many.
// A note being written at that moment is left out. Allocates nothing.
size_t CopyNewestCrashNotes(TCrashNote* out, size_t most);
// The serial of the newest note (0: none yet).
DWORD CrashNotesWritten();
// Notes dropped because their place was still being written.
DWORD CrashNotesDropped();

// While held (a request being handled: threads may be frozen), the notes
// stay in the ring; WriteCrashNotesToDebugger then writes nothing. Holds
// nest; any thread may hold.
void HoldCrashNoteOutput(bool hold);
// Writes the notes not yet written to the debugger output, one line each
// ("rezEzudar note 12 SaveFailed a=00000005 b=00000001 thread=000001A4
// tick=0012D687"), from a fixed buffer; notes overwritten before they could
// be written are told in one line. Nothing while the output is held or
// another thread writes them. Returns how many lines were written.
size_t WriteCrashNotesToDebugger();
// The note code's name as the debugger lines give it ("SaveFailed").
const char* CrashNoteName(uint16_t code);
