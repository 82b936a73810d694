#include "DBClient.h"
#include "System.h"
#include "Forms.h"
static int initCount;
extern "C" {
void DBClient_Initialization() {
    // Skeleton: touches the units it depends on, so the import graph has its shape.
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
    }
}
void DBClient_Finalization() { --initCount; }
}
