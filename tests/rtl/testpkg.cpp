// A run-time package whose second unit raises while it initialises, for LoadPackage.
#include "Sysutils.h"

namespace {
void Say(const char* s) { System_Write0CString(s); }
void InitFirst() { Say("package unit 1 initialised\r\n"); }
void FinalFirst() { Say("package unit 1 finalised\r\n"); }
// Leaves by an exception each time, so the second unit never completes its initialisation.
void InitSecond() { Sysutils::RaiseNew<Sysutils::Exception>("package init failed"); }
void FinalSecond() { Say("package unit 2 finalised\r\n"); }
const TUnitEntry units[] = {{InitFirst, FinalFirst}, {InitSecond, FinalSecond}};
const TUnitTable table = {2, units};
// Not const, unlike the table: Initialize and Finalize both pass this same object, whose second
// field starts at 0.
TPackageUnits packageUnits = {&table, 0};
}  // namespace

extern "C" __declspec(dllexport) void Initialize() { System_InitPackageUnits(&packageUnits); }
extern "C" __declspec(dllexport) void Finalize() {
    // Written before the units are finalised, so the output shows that Finalize itself was
    // entered.
    Say("package finalising\r\n");
    System_FinalPackageUnits(&packageUnits);
}
