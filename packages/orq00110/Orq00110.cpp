#include "Orq00110.h"
#include "System.h"
#include "Forms.h"
#include "Dranvel.h"
#include "Frmpadr00000bpl.h"
static int initCount;
extern "C" {
void Orq00110_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        Dranvel_Initialization();
        Frmpadr00000bpl_Initialization();
    }
}
void Orq00110_Finalization() { --initCount; }
}
