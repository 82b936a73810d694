// The report of a problem composed from outside the program, in the format
// of the reports the program composes itself: header, exception lines, one
// section per thread with its trace, the module list, and the closing line
// of a report that could not be composed in the process.
#pragma once
#include <windows.h>

#include <string>

#include "RemoteProcess.h"
#include "process/GuardianHandover.h"

namespace guardian {

// The closing line's text after the failed composition's: says who wrote it.
extern const char OutsideClosingNote[];

// The threads of program must be suspended (TRemoteProcess::SuspendThreads).
std::string ComposeOutsideReport(TRemoteProcess& program, const TGuardianBlock& block, const TGuardianSlot& slot,
                                 const char* executable);
// The short report of an ending without any hand-over.
std::string ComposeEndingReport(DWORD processId, DWORD exitCode, const char* executable);

}  // namespace guardian
