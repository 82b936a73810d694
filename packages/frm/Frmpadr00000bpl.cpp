#include "Frmpadr00000bpl.h"
#include "System.h"
#include "Forms.h"
#include "DBClient.h"
#include "Dranvel.h"
static int initCount;
extern "C" {
void Frmpadr00000bpl_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        DBClient_Initialization();
        Dranvel_Initialization();
    }
}
void Frmpadr00000bpl_Finalization() { --initCount; }
}
