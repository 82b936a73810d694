#include "Geral.h"
#include "System.h"
#include "Forms.h"
#include "Dranvel.h"
static int initCount;
extern "C" {
void Geral_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        Dranvel_Initialization();
    }
}
void Geral_Finalization() { --initCount; }
}
