// A library that carries a crash reporter of its own (its own copy of the
// registry code and globals), for tests with two modules in one process. It
// also records what LoaderLockHeld said inside its DllMain.
#include <windows.h>
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"

static int loaderLockInDllMain = -1;

extern "C" __declspec(dllexport) int PeerAttach() { return (int)AttachThreadRegistry(); }
extern "C" __declspec(dllexport) void PeerDetach() { DetachThreadRegistry(); }
extern "C" __declspec(dllexport) void* PeerRegistry() { return ThreadRegistry; }
extern "C" __declspec(dllexport) void PeerSetThreadName(DWORD id, const char* name) { SetThreadName(id, name); }
extern "C" __declspec(dllexport) int PeerLoaderLockInDllMain() { return loaderLockInDllMain; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) loaderLockInDllMain = LoaderLockHeld() ? 1 : 0;
    return TRUE;
}

// The library's own crash reporter, installed and removed as its unit would.
#include "unit/CrashReporterUnit.h"
extern "C" __declspec(dllexport) void PeerInstall() { InstallCrashReporter(); }
extern "C" __declspec(dllexport) void PeerRemove() { RemoveCrashReporter(); }
