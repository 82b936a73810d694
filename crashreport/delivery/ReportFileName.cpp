// The name of the report file.
#include "delivery/ReportFileName.h"

#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"

std::string GetBugReportFileName() {
    std::string appName = ExtractFileNameStr(GetModuleFileNameStr(nullptr));
    // Only the last dot counts: "Orq.v2.exe" gives "Orq.v2", and a name without a dot stays whole.
    size_t dot = appName.rfind('.');
    if (dot != std::string::npos) appName.erase(dot);
    std::string name = CrashReportSettings.reportFileName.Text();
    verUduzore::ReplaceText(name, PlaceholderAppName, appName, false);
    return name;
}

bool IsAbsoluteReportFileName(const std::string& name) {
    // The length test comes first so that both indexes exist; a two-character name such as "C:"
    // counts as relative.
    return name.size() >= 3 && (name[0] == '\\' || name[1] == ':');
}
