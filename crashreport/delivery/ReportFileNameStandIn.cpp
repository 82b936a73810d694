// STAND-IN, to be deleted when the saving helper's ReportFileName.cpp is
// merged: the same rule, so that mailing can be tested before then.
#include "delivery/ReportFileName.h"

#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"

std::string GetBugReportFileName() {
    std::string app = ExtractFileNameStr(GetModuleFileNameStr(nullptr));
    size_t dot = app.rfind('.');
    if (dot != std::string::npos) app.erase(dot);
    std::string name = CrashReportSettings.reportFileName.Text();
    verUduzore::ReplaceText(name, PlaceholderAppName, app, false);
    return name;
}
