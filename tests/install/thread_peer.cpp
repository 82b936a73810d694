// A library that carries a crash reporter of its own, with its own thread
// hooks (and the recording dispatcher): installed in a library, they patch
// only the library's own CreateThread import.
#include <windows.h>

#include "dispatch_recorder.h"
#include "process/ThreadRegistry.h"
#include "install/ThreadHooks.h"

extern void* PeerCreateThreadImport __asm__("__imp__CreateThread@24");

namespace {
DWORD WINAPI Quick(LPVOID event) {
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 5;
}
}  // namespace

extern "C" __declspec(dllexport) int PeerAttach() { return (int)AttachThreadRegistry(); }
extern "C" __declspec(dllexport) void PeerDetach() { DetachThreadRegistry(); }
extern "C" __declspec(dllexport) void PeerInstall() { InstallThreadHooks(); }
extern "C" __declspec(dllexport) void PeerRemove() { RemoveThreadHooks(); }
extern "C" __declspec(dllexport) void* PeerImportValue() { return PeerCreateThreadImport; }
extern "C" __declspec(dllexport) void* PeerHook() { return (void*)&HookCreateThread; }
// A thread created through the library's own import, waiting for event.
extern "C" __declspec(dllexport) HANDLE PeerCreateThread(HANDLE event, DWORD* id) {
    return CreateThread(nullptr, 0, Quick, event, 0, id);
}
