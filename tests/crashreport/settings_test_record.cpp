// This test program's own settings record: other values than the product's,
// and two module-relative addresses.
#include "settings/CrashReportSettings.h"

extern "C" char TestVersionText[];
char TestVersionText[] = "9.9.9";
extern "C" void TestCgiRoutine() {}

constexpr TCrashReportSettings kTestSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoClose = 60;
    s.boxTitle = "Teste";
    // A caption of length 0 with characters left behind the length byte.
    s.closeCaption = "Fechar";
    s.closeCaption.Length = 0;
    return s;
}();
TCrashReportSettings CrashReportSettings = kTestSettings;

ORQ_SETTINGS_ADDRESS(versionVariable, TestVersionText)
ORQ_SETTINGS_ADDRESS(hooks.cgiExceptionRoutine, TestCgiRoutine)
