/*
 * Keeps the executable's unit table and a count of started units: StartExe runs the
 * initialisations in table order, and Halt0 runs the finalisations in reverse before ending the
 * process.
 */
#include "System.h"
#include <windows.h>

static const TUnitTable* unitTable;
static int unitsInitialised;

extern "C" {
void System_Initialization() {}
void System_Finalization() {}

void System_StartExe(const TUnitTable* table) {
    unitTable = table;
    for (int i = 0; i < table->Count; ++i) {
        if (table->Units[i].Init) table->Units[i].Init();
        unitsInitialised = i + 1;
    }
}

void System_Halt0(int exitCode) {
    while (unitTable && unitsInitialised > 0) {
        const TUnitEntry& u = unitTable->Units[--unitsInitialised];
        if (u.Final) u.Final();
    }
    ExitProcess(exitCode);
}
}
