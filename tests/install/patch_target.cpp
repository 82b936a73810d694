// A library with one routine that the patching tests' libraries import.
#include <windows.h>

extern "C" __declspec(dllexport) int TargetValue() { return 1; }
