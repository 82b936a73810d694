// Unit rurUzi of package _brx.bpl. The crash reporter's program only initialises
// it (its entries in the unit table); it offers no routines of its own.
#pragma once

#include "BrxApi.h"

extern "C" {
// Initialisation and finalisation; further calls after the first of each
// only count. Never raise.
BRX_API void rurUzi_Initialization();
BRX_API void rurUzi_Finalization();
// How many times the unit is initialised and not yet finalised.
BRX_API int rurUzi_InitCount();
}
