// Hang detection: a watcher thread probes the main thread's message loop and
// reports a hang when it stops answering for freezeTimeout milliseconds.
#pragma once
#include <windows.h>

// Starts the watcher when freezeTimeout > 0; false when nothing was started.
bool StartFreezeWatch();
void StopFreezeWatch();
// Pauses (true) and resumes (false) the probing around a request; pauses nest.
void PauseFreezeWatch(bool pause);
// Forgets the probes missed so far (after a problem was handled).
void ResetFreezeWatchCounter();
// The exception box of a hang report asks the main thread to answer it: the
// probe message goes to the probe window with wParam = box and lParam 0, and
// the answer, WM_NULL 777/777, to the box. False when hang detection is not
// started (no probe window). Any thread may call it.
bool PostFreezeProbe(HWND box);
