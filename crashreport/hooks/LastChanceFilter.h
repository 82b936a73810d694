// The process-wide last-chance filter (SetUnhandledExceptionFilter): an
// exception that no handler of its thread takes is reported through the
// normal flow, and then only that thread ends. Such threads are those that
// none of the crash reporter's hooks sees, as a thread started through
// kernel32's own CreateThread by a module loaded after installation. The main
// thread, the threads started through the thread hooks (their wrappers catch
// first) and the crash reporter's own threads keep their paths: the filter
// passes their exceptions to the filter it replaced.
#pragma once
#include <windows.h>

// Puts the filter in place and keeps the one it replaces. Installation step;
// never raises. A second call does nothing.
void InstallLastChanceFilter();
// Puts the replaced filter back, when the process's filter is still ours (a
// filter set after ours stays). Removal step; never raises.
void RemoveLastChanceFilter();

// The filter itself. For an exception it reports it does not return: the
// thread leaves the registry and exits with 0xFFFFFFFF. Anything else goes to
// the replaced filter (EXCEPTION_CONTINUE_SEARCH when there was none).
LONG WINAPI LastChanceFilter(EXCEPTION_POINTERS* info);
