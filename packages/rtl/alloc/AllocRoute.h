// The one allocation route of the process, shared by every module's copy of
// operator new and delete (packages/rtl/alloc/NewDelete.cpp).
//
// Normally every block comes from msvcrt's malloc. A crash reporter may
// provide a reserve heap of its own: once it has found the C run-time's heap
// damaged it sets Damaged, and from then on every module's operator new
// draws from the reserve, so that a report can still be composed; a block
// of the reserve goes back to it wherever it is released (the reserve tells
// its own blocks, HeapValidate with the block), and a block of the damaged
// heap released meanwhile is left alone (freeing it could fault inside the
// heap's own code and leave that heap's lock taken). Until the route has
// been on once, a release costs one more read than free.
#pragma once
#include <windows.h>
#include <stdint.h>

struct TAllocRoute {
    volatile LONG Damaged;   // 1: new draws from Reserve
    volatile LONG Used;      // 1: Damaged was set once; releases then ask the reserve first
    HANDLE Reserve;          // nil: none
};

// The process's route: a small named mapping of this process, made by the
// first module that asks. Nil when it could not be made (then everything
// goes to malloc). Never raises; allocates nothing from any heap.
TAllocRoute* AllocRoute();
