// The name of the report file, shared by saving and mailing.
#pragma once
#include <string>

// reportFileName with every "%appname%" (any letter case) replaced by the
// program's file name without its extension ("Orq" for Orq.exe). The result
// may be relative; each caller resolves it. Never raises.
std::string GetBugReportFileName();

// True when name is absolute: at least 3 characters, and either it begins
// with a backslash (a root or network path) or its second character is a
// colon (a drive path). Everything else is relative to the executable's
// directory (or, in an interactive save, offered in the save dialog).
bool IsAbsoluteReportFileName(const std::string& name);
