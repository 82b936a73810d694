// The crash reporter's unit: its entry in the unit table of the module that
// carries it. Initialisation takes over from a restarted predecessor and
// installs the reporter; finalisation removes it.
#pragma once

void CrashReporter_Initialization();
void CrashReporter_Finalization();

// Installs everything the settings ask for (nothing when the gate is closed:
// (enabled and hookRuntime) or freezeTimeout > 0). Unit initialisation only.
void InstallCrashReporter();
// Undoes the installation in its fixed order. Unit finalisation only.
void RemoveCrashReporter();
// True when the settings open the installation gate.
bool InstallationGateOpen();

// The steps of installation and removal that other parts provide, in the
// order they are called. The real routines by default; a test replaces
// entries to see the order. A nil entry is skipped.
struct TInstallRoutines {
    void (*InstallRuntimeHooks)();
    bool (*StartHandlingThread)();
    void (*InstallThreadHooks)();
    void (*InstallLastChanceFilter)();
    bool (*StartFreezeWatch)();
    void (*RestorePatches)();
    void (*StopFreezeWatch)();
    void (*RemoveThreadHooks)();
    void (*RemoveLastChanceFilter)();
    void (*StopHandlingThread)();
};
extern TInstallRoutines InstallRoutines;

