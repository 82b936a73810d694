// The trace export tests' settings: every thread, the module list and a hang
// text of their own.
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kTraceExportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.reportAllThreads = On;
    s.reportModules = On;
    s.frozenMessage = "Rastreamento exportado.";
    return s;
}();
TCrashReportSettings CrashReportSettings = kTraceExportSettings;
