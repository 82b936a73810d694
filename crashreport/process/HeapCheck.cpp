// Heap validation for the handling flow, and the reserve heap.
#include "process/HeapCheck.h"

#include "AllocRoute.h"
#include "System.h"
#include "process/PlatformCalls.h"

namespace {

// The heap msvcrt's malloc draws from.
// (looked up before any freeze: the check runs while the threads are frozen).
HANDLE CrtHeap() {
    auto get = PlatformCalls().GetCrtHeapHandle;
    return get ? reinterpret_cast<HANDLE>(get()) : nullptr;
}

// One validation, without the heap's lock; a fault inside it counts as a failure.
__attribute__((noinline)) bool ValidOnce(HANDLE heap) {
    bool valid = false;
    System::TryExcept([&] { valid = HeapValidate(heap, HEAP_NO_SERIALIZE, nullptr) != FALSE; },
                      [&](System::TObject*) { valid = false; });
    return valid;
}

bool Damaged(HANDLE heap) {
    if (!heap) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ValidOnce(heap)) return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

bool CreateReserveHeap() {
    TAllocRoute* route = AllocRoute();
    if (!route) return false;
    if (route->Reserve) return false;
    // Growable: a report is composed in pieces, but the whole text of a
    // report of many threads may pass what a fixed-size heap gives in one
    // block. 64 KB are committed at once.
    HANDLE heap = HeapCreate(0, 64 << 10, 0);
    if (!heap) return false;
    route->Reserve = heap;
    return true;
}

bool RouteAroundDamagedCrtHeap() {
    if (!Damaged(CrtHeap())) return false;
    TAllocRoute* route = AllocRoute();
    if (route && route->Reserve) {
        InterlockedExchange(&route->Used, 1);
        InterlockedExchange(&route->Damaged, 1);
    }
    return true;
}

bool ProcessHeapsDamaged() {
    bool crt = RouteAroundDamagedCrtHeap();
    bool damaged = crt || Damaged(GetProcessHeap());
    TAllocRoute* route = AllocRoute();
    if (!crt && route) InterlockedExchange(&route->Damaged, 0);
    return damaged;
}
