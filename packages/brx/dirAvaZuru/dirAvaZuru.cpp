// Unit dirAvaZuru: initialised in unit-table order, finalised in reverse (both on
// the main thread, one after another); it keeps only its initialisation count.
#include "dirAvaZuru.h"

static int initCount;

extern "C" {
void dirAvaZuru_Initialization() { ++initCount; }
void dirAvaZuru_Finalization() {
    if (initCount > 0) --initCount;
}
int dirAvaZuru_InitCount() { return initCount; }
}
