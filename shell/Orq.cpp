// Orq.exe: the main block. The units are initialised in table order (the
// crash reporter right after the system and support units), then the
// framework starts the module and the main window runs the message loop.
#include <windows.h>
#include "System.h"
#include "Cli_Orq00000.h"
#include "core/CrashReporterUnit.h"
#include "DBClient.h"
#include "Dranvel.h"
#include "Forms.h"
#include "Frmpadr00000bpl.h"
#include "Geral.h"
#include "Loadlib.h"

static const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {CrashReporter_Initialization, CrashReporter_Finalization},
    {Forms_Initialization, Forms_Finalization},
    {DBClient_Initialization, DBClient_Finalization},
    {Loadlib_Initialization, Loadlib_Finalization},
    {Dranvel_Initialization, Dranvel_Finalization},
    {Geral_Initialization, Geral_Finalization},
    {Frmpadr00000bpl_Initialization, Frmpadr00000bpl_Finalization},
    {Cli_Orq00000_Initialization, nullptr},
};
static const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    System::TExceptionRegistration topLevel;   // the main thread's top-level handler, for the whole run
    System_StartExe(&unitTable, &topLevel);
    Forms_RunSkeletonWindow("Orquelia");
    System_Halt0(0);
}
