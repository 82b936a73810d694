// A library whose DllMain calls back into the program that loads it, so that
// the program fails while the loader lock is held.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        typedef void (*TFault)();
        if (TFault fault = (TFault)(void*)GetProcAddress(GetModuleHandleA(nullptr), "ReliabilityFaultInDllMain"))
            fault();
    }
    return TRUE;
}
