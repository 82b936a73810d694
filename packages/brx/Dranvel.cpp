#include "Dranvel.h"
#include "System.h"
static int initCount;
extern "C" {
void Dranvel_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
    }
}
void Dranvel_Finalization() { --initCount; }
}
