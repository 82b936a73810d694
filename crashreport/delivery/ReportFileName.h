// The report file's name from the settings.
#pragma once
#include <string>

// reportFileName with every "%appname%" (any letter case) replaced by the
// executable's file name without its extension. May be relative: each caller
// resolves it.
std::string GetBugReportFileName();
