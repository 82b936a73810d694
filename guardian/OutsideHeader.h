// The report's header composed from outside the program: the same lines,
// in the same order and under the same conditions, as the program's own
// header. Facts of the machine are asked of the system by the guardian (it
// runs on the same machine, in the same session, as the same user); facts
// of the program are read from its memory (the install time, the version
// text, the command line) or asked of the system about its process (its
// user, its executable's file). A fact that cannot be had is left as the
// program's header leaves a failed query: an empty text, or no line where
// the line depends on it.
#pragma once
#include <windows.h>

#include <string>

#include "RemoteProcess.h"
#include "process/GuardianHandover.h"

namespace guardian {

// program: the program's process (its memory read through program's view),
// executable: its full path. Never raises.
std::string ComposeOutsideHeader(const TRemoteProcess& program, HANDLE process, const TGuardianBlock& block,
                                 const char* executable);

}  // namespace guardian
