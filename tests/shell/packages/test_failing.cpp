// ORQT0002.bpl: a module package whose first unit registers the screen
// "ORQT0201" and whose second unit then raises, for the framework tests.
#include "Dranvel.h"

namespace {
void Abrir(System::TObject*) {}
void First() { Dranvel_RegistrarTela("ORQT0201", &Abrir); }
void Second() { Sysutils::RaiseNew<Sysutils::Exception>("ORQT0002 failed to start"); }
const TUnitEntry units[] = {{First, nullptr}, {Second, nullptr}};
const TUnitTable table = {2, units};
TPackageUnits packageUnits = {&table, 0};
}  // namespace

extern "C" __declspec(dllexport) void Initialize() { System_InitPackageUnits(&packageUnits); }
extern "C" __declspec(dllexport) void Finalize() { System_FinalPackageUnits(&packageUnits); }
