// Loading and unloading one of our packages, beside loading a small system
// DLL that is not yet in the process (the baseline).
#include "harness.h"

int main() {
    auto cycle = [](const char* name) {
        HMODULE m = LoadLibraryA(name);
        if (m) FreeLibrary(m);
    };
    if (!LoadLibraryA("_lib.bpl")) { printf("_lib.bpl not found\n"); return 1; }
    FreeLibrary(GetModuleHandleA("_lib.bpl"));
    double pkg = bench::PerCall([&] { cycle("_lib.bpl"); }, 200);
    double sys = bench::PerCall([&] { cycle("version.dll"); }, 200);
    bench::Report("LoadLibrary+FreeLibrary _lib.bpl", pkg, "same for version.dll", sys);
    return 0;
}
