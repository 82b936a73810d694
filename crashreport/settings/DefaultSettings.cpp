// The settings this program ships with. The linker takes this file only when
// the program defines no CrashReportSettings of its own.
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kShippedSettings = DefaultCrashReportSettings();
TCrashReportSettings CrashReportSettings = kShippedSettings;
