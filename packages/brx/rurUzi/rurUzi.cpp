// Unit rurUzi: initialised in unit-table order, finalised in reverse (both on
// the main thread, one after another); it keeps only its initialisation count.
#include "rurUzi.h"

static int initCount;

extern "C" {
void rurUzi_Initialization() { ++initCount; }
void rurUzi_Finalization() {
    if (initCount > 0) --initCount;
}
int rurUzi_InitCount() { return initCount; }
}
