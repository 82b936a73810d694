// Saving the report into the report file and printing it.
#pragma once
#include <windows.h>
#include <string>

// Appends the report to the report file (the dialog first when not automatic
// and the name is relative). True when the report was written. Never raises.
bool SaveBugReport(const std::string& report, HWND owner, bool automatic);
// Prints the report on a printer chosen in the print dialog. True when the
// report was printed. Never raises.
bool PrintBugReport(const std::string& report, HWND owner);
