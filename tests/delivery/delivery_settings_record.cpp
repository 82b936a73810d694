// The delivery tests' settings record: the shipped values; each test sets the
// report file's name and limit it needs.
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();
