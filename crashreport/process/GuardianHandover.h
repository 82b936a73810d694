// The hand-over between the program and its guardian (rezEzudarGuarda.exe, a
// small process of its own started at installation): a shared block and three
// events (the program's signal of a change, the guardian's of a dump written
// and of its start on the block), all named with the program's process id in hexadecimal, with the
// default security. The program writes the block, the guardian only reads it.
//
// Per problem the crash path fills a slot: queued when the failing thread
// hands its request over, started when the handling thread (or the failing
// thread, handling its own request) begins on it, saved when its report is
// in the report file, freed when the request is done (or needed no report: a
// business error). A slot that is started and not saved within
// GuardianReportDeadlineMs of its start, or queued that long while no other
// request is being handled (counted from its queueing or from the end of the
// request before it, whichever is later), or marked dying (no report can be made inside), gets its
// report from outside; the guardian then ends the program with exit code 1.
// Plain layout only: the guardian includes this header without the crash
// reporter's other units.
#pragma once
#include <windows.h>
#include <stdint.h>

#define GUARDIAN_BLOCK_PREFIX "rezEzudarGuarda"
#define GUARDIAN_SIGNAL_PREFIX "rezEzudarGuardaSinal"
#define GUARDIAN_DUMPED_PREFIX "rezEzudarGuardaDump"
#define GUARDIAN_READY_PREFIX "rezEzudarGuardaPronto"
#define GUARDIAN_FILE_NAME "rezEzudarGuarda.exe"

const uint32_t GuardianBlockMagic = 0x4447525A;  // "ZRGD"
const uint32_t GuardianBlockVersion = 2;
// From the start on a request to its saved report. The storm of 64
// simultaneous problems saved each report within 1.3 s of its fault.
const DWORD GuardianReportDeadlineMs = 10000;
const int GuardianSlotCount = 64;
// How long the program waits, before it thaws its threads after a saved
// report (or ends), for the guardian's minidump of the problem (the dump
// event): the dump shows the program as it was at the problem, its other
// threads still frozen. The dump is written while the box shows.
const DWORD GuardianDumpWaitMs = 5000;

enum TGuardianSlotState : LONG {
    gsFree = 0,
    gsQueued = 1,   // handed over, not yet begun on
    gsStarted = 2,  // begun on: the deadline runs
    gsSaved = 3,    // its report is saved (the box may be showing)
    gsDying = 4,    // the thread is ending and no report can be made inside
};

// What the program keeps for a slot on the failing thread's stack while the
// request lives: the exception as the minidump's exception stream wants it.
struct TGuardianException {
    EXCEPTION_POINTERS Pointers;
    EXCEPTION_RECORD Record;
    CONTEXT Context;
};

#pragma pack(push, 4)
struct TGuardianSlot {
    volatile LONG ThreadId;  // the failing thread; 0: a free slot
    volatile LONG State;     // TGuardianSlotState
    volatile LONG Serial;    // changed at every claim, so that a reused slot is a new request
    uint32_t HandlerThreadId;  // the thread that handles it (0 until started)
    uint32_t Exception;        // TGuardianException* in the program
    uint32_t ExceptObject;     // the exception object in the program, or 0
    uint32_t ExceptAddr;
    uint32_t ExceptEsp, ExceptEbp;  // 0: unknown
    uint8_t Frozen;            // a hang of the main thread
    uint8_t NoDump;            // a later problem of a burst: its report is saved without a dump
    uint8_t Pad[2];
    volatile DWORD QueuedTick, StartedTick;  // GetTickCount of the program (one clock for the machine)
};

struct TGuardianBlock {
    uint32_t Magic, Version, Size;  // Size: sizeof(TGuardianBlock)
    uint32_t ProcessId;
    FILETIME ProcessCreation;  // the program's: the block belongs to it
    volatile LONG Ending;      // set when the crash reporter is removed: the program ends normally
    uint32_t MainThreadId, HandlingThreadId;
    // GetTickCount when the latest request that was begun on was done: a
    // request queued behind it waits from then, not from its own queueing.
    volatile DWORD HandlingFreeTick;
    uint32_t ReportFileMaxSize;
    uint8_t StackOptionA, StackOptionB, StackOptionC, ReportAllThreads, ReportModules, Pad[3];
    char ReportFile[MAX_PATH];  // full path, code page 1252
    // What the report's header and sections read of the program from outside
    // (addresses in the program): the crash reporter's install time
    // (SYSTEMTIME, UTC), the settings' version text pointer (0: none), the
    // thread registry's view pointer, the disassembler's hook (set by a unit
    // after installation: nil, no disassembly), and the table of the crash
    // reporter's own threads (OwnThreadCount ids, 0 = a free entry).
    uint32_t InstallTimeAddress, VersionVariable, ThreadRegistryAddress, DisAsmHookAddress;
    uint32_t OwnThreadsAddress, OwnThreadCount;
    int32_t DisassemblyCount;
    uint8_t DisassemblyOption, ReportCommandLine, Pad2[2];
    char ReporterVersion[16];  // the header's "versão rezEzudar" text
    // Handles in the guardian's own table, given to it before its first
    // instruction: the program's process and the hand-over's objects, so
    // that a program that dies at once is still the guardian's to report.
    // 0: none (the guardian then opens them by id and name).
    uint32_t GuardianProcess, GuardianMapping, GuardianSignal, GuardianDumped;
    TGuardianSlot Slots[GuardianSlotCount];
};
#pragma pack(pop)
