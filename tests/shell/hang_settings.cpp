// Orq.exe as shipped, but watching its main thread: a hang of 2 s is reported.
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.freezeTimeout = 2000;
    return s;
}();
