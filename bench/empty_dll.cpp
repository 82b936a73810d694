// A native DLL that does nothing: the baseline of the package-load benchmark.
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
