// Ids of the crash reporter's own long-running threads, which the report
// leaves out. (DWORD)-1 while the thread was never started; the hang watcher's
// id becomes 0 once it was stopped.
#pragma once
#include <windows.h>

extern volatile DWORD FreezeWatchThread;  // the hang watcher
extern volatile DWORD HandlingThreadId;   // the thread that processes exception requests
