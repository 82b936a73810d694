// The program's side of the guardian (crashreport/process/GuardianHandover.h):
// starting it at installation, and telling it where each request stands.
// Without a guardian (its program missing beside the executable, or not
// started) every call here does nothing and the crash reporter works as it
// would without one. None of these calls raises, allocates or takes a lock.
#pragma once
#include <windows.h>

#include "process/GuardianHandover.h"

// Installation step, for the executable's process only: the block, the
// event and the guardian's process (not waited for). The report file's name
// is the one set at this moment.
void StartGuardian();
// Removal: the program ends normally, the guardian ends with it.
void StopGuardian();
// Whether a guardian was started for this process.
bool GuardianRunning();
// Waits at most waitMs until the guardian watches the block; false when it
// does not (none started, or it did not accept the block).
bool GuardianWatching(DWORD waitMs);

// The failing thread hands a request over: fills exception (which must live
// on the caller's stack until GuardianRequestDone) from the problem and
// claims a slot; the slot's number, or -1 (no guardian, or no free slot).
int GuardianRequestQueued(TGuardianException& exception, bool frozen, void* exceptObject, void* exceptAddr,
                          DWORD exceptEsp, DWORD exceptEbp);
// The handling thread (or the failing thread itself) begins on the request
// of thread threadId, its report has been saved, the request is done.
// A report saved within GuardianDumpBurstMs of the one saved before it is a
// later problem of a burst: it gets no dump, and the program does not wait
// for one (the first problem's dump shows the burst), so that a storm of
// problems costs one dump's wait, not one per problem. Tests set 0: every
// problem then gets its dump and its wait.
const DWORD GuardianDumpBurstDefaultMs = 10000;
extern volatile DWORD GuardianDumpBurstMs;
void GuardianRequestStarted(DWORD threadId);
void GuardianRequestSaved(DWORD threadId);
void GuardianRequestDone(int slot);
// Before the threads are thawed after a saved report, and before the
// program ends after one: waits (GuardianDumpWaitMs at most) until the
// guardian has written the problem's dump, which it writes while the box
// shows, so that it shows the threads as they were at the problem.
void GuardianAwaitDump();
// The flow of the request of thread threadId failed before its report was
// saved (the handling itself faulted): the guardian writes the report from
// outside and ends the program; returns after GuardianReportDeadlineMs when
// it does not (or at once without a guardian).
void GuardianRequestFailed(DWORD threadId);
// The calling thread is ending and no report can be made inside: the
// guardian writes it from outside and ends the program. True when a guardian
// took the problem over (it then ends the process within waitMs; the call
// returns after that time when it did not).
bool GuardianTakeOverDying(EXCEPTION_POINTERS* info, DWORD waitMs);
