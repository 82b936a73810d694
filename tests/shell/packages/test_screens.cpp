// ORQT0001.bpl: a module package for the framework tests. Its unit
// registers the screen "ORQT0101", whose opener counts its calls; the
// counters are exported so that the test can read them.
#include "Dranvel.h"

extern "C" __declspec(dllexport) int TestScreens_Initialised;
extern "C" __declspec(dllexport) int TestScreens_Opened;
int TestScreens_Initialised;
int TestScreens_Opened;

namespace {
void Abrir(System::TObject*) { ++TestScreens_Opened; }
void Init() {
    ++TestScreens_Initialised;
    Dranvel_RegistrarTela("ORQT0101", &Abrir);
}
const TUnitEntry units[] = {{Init, nullptr}};
const TUnitTable table = {1, units};
TPackageUnits packageUnits = {&table, 0};
}  // namespace

extern "C" __declspec(dllexport) void Initialize() { System_InitPackageUnits(&packageUnits); }
extern "C" __declspec(dllexport) void Finalize() { System_FinalPackageUnits(&packageUnits); }
