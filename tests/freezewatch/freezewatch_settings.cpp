// The hang tests' settings: hang detection on, with a freezeTimeout of one
// second (the tests change it where they need another).
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kFreezeWatchSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.freezeTimeout = 1000;
    return s;
}();
TCrashReportSettings CrashReportSettings = kFreezeWatchSettings;
