// Orq.exe: the main block. The units are initialised in table order (the
// crash reporter right after the system and support units, so that it sees
// what goes wrong in every later one), then the framework starts the module
// and the main window runs the message loop.
#include <windows.h>
#include "Cli_Orq00000.h"
#include "DBClient.h"
#include "Forms.h"
#include "Loadlib.h"
#include "SuiteFramework.h"
#include "System.h"
#include "unit/CrashReporterUnit.h"
#include "dadAdoVuz.h"
#include "dirAvaZuru.h"
#include "dozEduva.h"
#include "rurUzi.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "durOvivaVavez.h"
#include "report/zarOvuvIraDid.h"
#include "zivOzedo.h"

using Cli_Orq00000::TfrmOrquelia;
using Cli_Orq00000::frmOrquelia;
using Forms::Application;

static const TUnitEntry units[] = {
    // System units.
    {System_Initialization, System_Finalization},
    // The crash reporter's support units, then the crash reporter.
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    // The disassembler before the stack tracer, which hands it its symbol names.
    {dadAdoVuz_Initialization, dadAdoVuz_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {zivOzedo_Initialization, zivOzedo_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {dirAvaZuru_Initialization, dirAvaZuru_Finalization},
    {rurUzi_Initialization, rurUzi_Finalization},
    {CrashReporter_Initialization, CrashReporter_Finalization},
    {zarOvuvIraDid_Initialization, nullptr},  // the report's disassembler
    // Class library and database units.
    {Forms_Initialization, Forms_Finalization},
    {DBClient_Initialization, DBClient_Finalization},
    // Suite framework units.
    {Loadlib_Initialization, Loadlib_Finalization},
    {Dranvel_Initialization, Dranvel_Finalization},
    {Geral_Initialization, Geral_Finalization},
    {Frmpadr00000bpl_Initialization, Frmpadr00000bpl_Finalization},
    // The main window's unit, last.
    {Cli_Orq00000_Initialization, nullptr},
};
static const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    System::TExceptionRegistration topLevel;   // the main thread's top-level handler, for the whole run
    System_StartExe(&unitTable, &topLevel);
    Application->Initialize();
    Geral::IniProcessamento(moORQ);
    if (!Application->Terminated) {
        Application->SetTitle("Orquelia");
        Application->HelpFile = "OrqHelp.hlp";
        Application->CreateForm(&frmOrquelia);
    }
    Application->Run();
    System_Halt0(0);
}
