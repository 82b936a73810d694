// The crash reporter's named numbers: each means one thing and is written in
// more than one place (or the tests must agree with it). Plain constants
// only; a number used by one routine alone stays beside that routine.
#pragma once
#include <windows.h>

// ---- How the process ends -------------------------------------------------

// The exit code after the box's close, an automatic close, a process closed
// after its report, and the last words when they were written.
constexpr UINT CloseExitCode = 1;
// The exit code of a process that started its successor (a restart); a
// launcher reads it as "the program restarted itself".
constexpr UINT RestartExitCode = 2;
// The exit code of a process the crash reporter ends when it could not do
// its work: the thread registry not made or reached (after the fatal
// message), the last words not written. Neither 0 (a clean run) nor 2.
constexpr UINT CrashReporterFailedExitCode = 3;
// The exit code of a thread whose unhandled exception was reported and that
// ends there (the thread hooks' wrapper, the top-level hook, the last-chance
// filter): not 0, which the thread's creator would read as success.
constexpr DWORD ReportedThreadExitCode = 0xFFFFFFFF;

// ---- The exception history ------------------------------------------------

// How many of the most recent problems the history keeps (ExceptionTimes,
// the automatic rules, the restart's hand-over block).
constexpr int ExceptionHistorySize = 10;

// ---- Hang detection -------------------------------------------------------

// The main thread's answer to a hang probe: the wParam and lParam of the
// WM_NULL it posts back (to the watcher, or to a hang's box, which closes on
// it), and the result of a probe that was sent instead of posted.
constexpr WPARAM FreezeProbeAnswer = 777;

// ---- Waits ----------------------------------------------------------------

// The longest wait for the thread registry's list lock (and, in a freeze,
// for the "HookTThread" mutex after it) where no deadline is shorter.
constexpr DWORD RegistryLockWaitMs = 2000;
// How long the stop of one of the crash reporter's own threads (heap probe,
// register reader, hang watcher) waits for it to end before it is
// terminated.
constexpr DWORD OwnThreadStopWaitMs = 1000;

// ---- The exception box ----------------------------------------------------

// The report field's style: a read-only multi-line edit control with both
// scroll bars that keeps the Enter key.
constexpr DWORD ReportFieldStyle = 0x50301804;
static_assert(ReportFieldStyle == (WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_WANTRETURN | ES_READONLY |
                                   ES_MULTILINE),
              "the report field's style is these flags");
