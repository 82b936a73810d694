// The minidump of a reported problem, written from outside the program
// through dbghelp's MiniDumpWriteDump: the exception stream (the problem's
// record and registers, read from the program), every thread with its
// stack's memory, the module list. Beside the report file, named
// <report file without extension>_YYYYMMDD-HHMMSSmmm_<pid>.dmp; the newest
// DumpsKept are kept.
#pragma once
#include <windows.h>

#include <string>

namespace guardian {

const int DumpsKept = 5;

// exceptionPointers: an EXCEPTION_POINTERS in the program (0: no exception
// stream). The dump's path, or "" when it could not be written.
std::string WriteMinidump(HANDLE process, DWORD processId, DWORD threadId, uint32_t exceptionPointers,
                          const char* reportFile);

}  // namespace guardian
