// Loading and unloading our packages, beside loading and unloading a native
// DLL of ours that does nothing (the baseline): what a package's size, its
// imports and its unit entries add to a plain load.
#include <initializer_list>
#include "harness.h"

int main() {
    auto cycle = [](const char* name) {
        HMODULE m = LoadLibraryA(name);
        if (m) FreeLibrary(m);
        return m != nullptr;
    };
    for (const char* name : {"_rtl.bpl", "_lib.bpl", "bench_empty.dll"})
        if (!cycle(name)) { printf("%s not found\n", name); return 1; }
    double empty = bench::PerCall([&] { cycle("bench_empty.dll"); }, 200);
    double rtl = bench::PerCall([&] { cycle("_rtl.bpl"); }, 200);
    double lib = bench::PerCall([&] { cycle("_lib.bpl"); }, 200);
    bench::Report("LoadLibrary+FreeLibrary _rtl.bpl", rtl, "same for an empty DLL", empty);
    bench::Report("LoadLibrary+FreeLibrary _lib.bpl (+_rtl)", lib, "same for an empty DLL", empty);
    return 0;
}
