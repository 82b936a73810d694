// ORQ00119.bpl: a package whose unit raises while it initialises, for the
// diagnostics screen's "exception while a package initialises".
#include "Sysutils.h"

namespace {
void Orq00119_Initialization() {
    Sysutils::RaiseNew<Sysutils::Exception>("Falha proposital ao iniciar o pacote ORQ00119.");
}
const TUnitEntry units[] = {{Orq00119_Initialization, nullptr}};
const TUnitTable table = {1, units};
TPackageUnits packageUnits = {&table, 0};
}  // namespace

extern "C" __declspec(dllexport) void Initialize() { System_InitPackageUnits(&packageUnits); }
extern "C" __declspec(dllexport) void Finalize() { System_FinalPackageUnits(&packageUnits); }
