/*
 * Defines both thread ids, which start out as never started.
 */
#include "core/CrashThreads.h"

volatile DWORD FreezeWatchThread = (DWORD)-1;
volatile DWORD HandlingThreadId = (DWORD)-1;
