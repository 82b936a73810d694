// The thread-hook tests' settings record: reports show every thread.
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kThreadHookTestSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.reportAllThreads = On;
    return s;
}();
TCrashReportSettings CrashReportSettings = kThreadHookTestSettings;
