// Ending the program after a problem: close (exit code 1) or restart (exit
// code 2, a new instance with the same command line that takes over the
// exception history).
#pragma once

// Ends the process at once with exit code 1; no unit finalisation.
[[noreturn]] void CloseProgram();
// Starts a new instance and ends this one with exit code 2 (1 when no new
// instance could be started).
[[noreturn]] void RestartProgram();
// In a restarted instance: waits for the previous instance to end and takes
// over its exception history. Returns at once in any other process.
void AcceptRestart();
