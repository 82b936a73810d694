// A library that calls patch_target's routine through its own import table
// (built twice, as patch_importer_a.dll and patch_importer_b.dll).
#include <windows.h>

extern "C" __declspec(dllimport) int TargetValue();
extern "C" __declspec(dllexport) int CallTargetValue() { return TargetValue(); }
