#include "Loadlib.h"
#include "System.h"
static int initCount;
extern "C" {
void Loadlib_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
    }
}
void Loadlib_Finalization() { --initCount; }
}
