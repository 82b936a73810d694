// Unit Orq00110: the module's screens, registered with the framework.
#include "Orq00110.h"
#include "Dranvel.h"
#include "Forms.h"
#include "Frmpadr00000bpl.h"
#include "Telas.h"

// Makes the package's button class and two screens available by name: the exported Initialize runs
// the unit table, whose counted entry registers them once, and the last finalisation stops the
// background load.
ORQ_IMPLEMENT_CLASS(Orq00110::TBotao, Orq00110_TBotao);

namespace {
int initCount;
}

extern "C" {
void REG Orq00110_TBotao_CreateParams(Controls::TControl* self, Controls::TCreateParams& p) {
    // The inherited call goes first so that it cannot overwrite the settings below; Style is only
    // added to, which keeps its earlier bits.
    Controls_TControl_CreateParams(self, p);
    p.WinClassName = "BUTTON";
    p.OwnClass = false;
    p.Style |= BS_PUSHBUTTON | WS_TABSTOP;
}

void Orq00110_Initialization() {
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        Dranvel_Initialization();
        Frmpadr00000bpl_Initialization();
        Classes::RegisterClass<Orq00110::TBotao>();
        // Both codes must equal the CdMenuItem of their rows in Geral's menu definition.
        Dranvel_RegistrarTela("ORQ00111", &Telas::AbrirPainel);
        Dranvel_RegistrarTela("ORQ00112", &Telas::AbrirDiagnostico);
        Telas::LerCargaDeFundo();
    }
}
void Orq00110_Finalization() {
    // The load threads run this package's code, so they are told to stop before it is unloaded,
    // with up to 2 seconds' wait for each.
    if (--initCount == 0) Telas::PararCargaDeFundo();
}
}

namespace {
const TUnitEntry units[] = {{Orq00110_Initialization, Orq00110_Finalization}};
const TUnitTable table = {1, units};
TPackageUnits packageUnits = {&table, 0};
}  // namespace

extern "C" __declspec(dllexport) void Initialize() { System_InitPackageUnits(&packageUnits); }
extern "C" __declspec(dllexport) void Finalize() { System_FinalPackageUnits(&packageUnits); }
