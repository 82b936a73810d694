// Two packages are built from this file (TWIN_LETTER A and B) with the same
// preferred base: the same code at the same addresses under other names. One
// loaded where the other was unloaded shows whether names found in the
// first one's table are ever given for the second.
#include <windows.h>

#define TWIN_CAT2(a, b) a##b
#define TWIN_CAT(a, b) TWIN_CAT2(a, b)
#define TWIN_ROUTINE TWIN_CAT(TwinRoutine, TWIN_LETTER)

static volatile int twinSink;

__attribute__((noinline)) static int TWIN_ROUTINE(int x) {
    twinSink = x;
    return twinSink + 1;
}

// The address of the routine named after the package's letter.
extern "C" __declspec(dllexport) void* TwinRoutine() { return reinterpret_cast<void*>(&TWIN_ROUTINE); }
