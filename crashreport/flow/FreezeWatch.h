// Hang detection: a watcher thread probes the main thread's message loop and
// reports a hang when it stops answering for freezeTimeout milliseconds.
//
// The watcher posts the probe message to the main thread's message-handler
// window (vuzAzore) every freezeTimeout / 10 ms (at least 1 ms); the main
// thread's AnswerFreezeProbe posts WM_NULL 777/777 back to it. After ten
// unanswered probes in a row it reports a hang through DispatchException;
// while the main thread stays silent the interval grows by half after each
// report, and any answer restores it. Only one watcher per process probes:
// each holds the thread registry's WatchMutex for its whole life.
#pragma once
#include <windows.h>

// Starts the watcher when freezeTimeout > 0; false when nothing was started
// (off, already started, no message-handler window, no message number for
// the probe, or the thread could not be made). Call it in the main thread:
// only the main thread can create the message-handler window.
bool StartFreezeWatch();
// Stops the watcher (it is asked to end and waited for up to a second; only
// then terminated) and removes the probe handler. Nothing when not started.
void StopFreezeWatch();
// Pauses (true) and resumes (false) the probing around a request; pauses nest.
// While paused the watcher neither probes nor counts; the last resume starts
// the count afresh. Nothing when there is no watcher or the caller is the
// watcher itself (its own hang report).
void PauseFreezeWatch(bool pause);
// Forgets the probes missed so far (after a problem was handled).
void ResetFreezeWatchCounter();

// The probe handler, called in the main thread by the message-handler window:
// wParam 0 is the watcher's probe, answered with WM_NULL 777/777 as a thread
// message to the watcher; a non-zero wParam is the window handle of a hang
// box, which gets WM_NULL 777/777 posted to it. result becomes 777.
void AnswerFreezeProbe(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

// Where a hang box posts its probe (with its own window handle as wParam):
// the message-handler window and the probe message; both 0 while hang
// detection is off.
HWND FreezeProbeWindow();
UINT FreezeProbeMessage();
// The exception box of a hang report asks the main thread to answer it: the
// probe message goes to the probe window with wParam = box and lParam 0, and
// the answer, WM_NULL 777/777, to the box. False when hang detection is not
// started (no probe window). Any thread may call it.
bool PostFreezeProbe(HWND box);
