// The report tests' settings record: every thread, the module list, the
// command line; the disassembler is linked in by the tests themselves.
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kReportTestSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.reportAllThreads = On;
    s.reportModules = On;
    s.reportCommandLine = On;
    s.frozenMessage = "A aplica\xe7\xe3o parece estar congelada!";
    return s;
}();
TCrashReportSettings CrashReportSettings = kReportTestSettings;
