#include "core/CrashReporterUnit.h"
// Installation and removal arrive with their own work; until then the unit is empty.
void CrashReporter_Initialization() {}
void CrashReporter_Finalization() {}
