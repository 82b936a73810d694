// Small helpers that several parts of the crash reporter share.
#pragma once
#include <windows.h>
#include <string>

// The time the crash reporter was installed (UTC, as GetSystemTime gives it);
// all zero until the installer writes it, once, as its first action.
extern SYSTEMTIME InstallTime;

// True when the loader lock or the fast environment lock of the process is
// owned by some thread at this moment (for example while DllMain runs).
// Callers that see true neither wait for other threads nor start work in them.
// Never raises.
bool LoaderLockHeld();
