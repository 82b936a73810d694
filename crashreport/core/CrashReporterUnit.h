// The crash reporter's unit: its entry in the executable's unit table.
#pragma once
void CrashReporter_Initialization();
void CrashReporter_Finalization();
