// The trace export: Orq.exe exports vuzOdozuDodazar, which puts a report of
// the process's present state (the hang form: every thread's stack, no
// exception) on the clipboard. It has the form of a thread start routine, so
// it can also run as a thread started into the process from outside.
#pragma once
#include <windows.h>

// Composes the report (with the progress indicator) and copies it to the
// clipboard as CF_TEXT; the argument is ignored, the result is always 0.
// While it runs, a calling thread other than the main thread is registered
// as "-" (left out of its own report); its registry entry is put back
// afterwards. Never raises, not even for a fault inside it.
extern "C" DWORD __stdcall vuzOdozuDodazar(DWORD ignored);

