// Unit dadAdoVuz: its entries in the unit table. The decoder keeps no state;
// the unit only counts its initialisations, and once it is finalised for the
// last time no symbol-name source of another unit stays set (that unit's
// code may be gone by the time a later disassembly would call it).
#include "dadAdoVuz.h"

static int initCount;

extern "C" {
void dadAdoVuz_Initialization() { ++initCount; }
void dadAdoVuz_Finalization() {
    if (initCount > 0 && --initCount == 0) dadAdoVuz::SetSymbolNameProc(nullptr);
}
int dadAdoVuz_InitCount() { return initCount; }
}
