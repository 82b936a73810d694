// The reserve heap and the allocation route every module takes: while the
// route is on, operator new of this program and of the run-time package
// draw from the reserve, and a release anywhere gives a reserve block back
// and leaves a block of msvcrt's heap alone.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>

#include <string>

#include "AllocRoute.h"
#include "Sysconst.h"
#include "System.h"
#include "process/HeapCheck.h"

namespace {

HANDLE CrtHeap() {
    typedef intptr_t(__cdecl * TGetHeapHandle)();
    auto get = reinterpret_cast<TGetHeapHandle>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_get_heap_handle"));
    return get ? reinterpret_cast<HANDLE>(get()) : nullptr;
}

bool InReserve(const void* p) {
    const TAllocRoute* r = AllocRoute();
    return r && r->Reserve && HeapValidate(r->Reserve, 0, p);
}

// Blocks made while the route is on, by new in this module and in _rtl.bpl.
struct TRouted {
    char* small = nullptr;
    char* large = nullptr;
    std::string fromPackage;
};
// operator delete[] as any module's release calls it, on a block the
// compiler cannot follow (it is looked at again afterwards).
__attribute__((noinline)) void Release(void* p) { ::operator delete[](p); }

__attribute__((noinline)) void AllocateRouted(TRouted& t) {
    t.small = new char[40];
    t.large = new char[3 << 20];  // beyond what a heap keeps in its own blocks
    t.fromPackage = System_LoadResString(&Sysconst_SExternalException);
}

}  // namespace

TEST(HeapCheck, TheReserveIsMadeOncePerProcess) {
    ASSERT_NE(CrtHeap(), nullptr);
    CreateReserveHeap();                // the first call of the process makes it
    EXPECT_FALSE(CreateReserveHeap());  // a second one does not
    const TAllocRoute* r = AllocRoute();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->Reserve, nullptr);
    EXPECT_TRUE(HeapValidate(r->Reserve, 0, nullptr));
    EXPECT_EQ(r->Damaged, 0);
}

TEST(HeapCheck, TheRouteDrawsFromTheReserveInEveryModuleAndReleasesByAddress) {
    CreateReserveHeap();
    TAllocRoute* r = AllocRoute();
    ASSERT_TRUE(r && r->Reserve);
    void* volatile before = malloc(40);  // from msvcrt, as new gives it without the route
    ASSERT_FALSE(InReserve(before));
    EXPECT_TRUE(HeapValidate(CrtHeap(), 0, before));

    InterlockedExchange(&r->Used, 1);
    InterlockedExchange(&r->Damaged, 1);
    TRouted t;
    AllocateRouted(t);
    EXPECT_TRUE(InReserve(t.small));
    EXPECT_TRUE(InReserve(t.large));
    EXPECT_TRUE(InReserve(t.fromPackage.data())) << t.fromPackage;
    // A block of msvcrt's heap released while the route is on stays as it is.
    Release(before);
    EXPECT_TRUE(HeapValidate(CrtHeap(), 0, before));
    InterlockedExchange(&r->Damaged, 0);

    // After the route is off, reserve blocks still go back to the reserve.
    SIZE_T largeSize = HeapSize(r->Reserve, 0, t.large);
    EXPECT_GE(largeSize, (SIZE_T)(3 << 20));
    delete[] t.small;
    delete[] t.large;
    t.fromPackage = std::string();
    EXPECT_TRUE(HeapValidate(r->Reserve, 0, nullptr));
    EXPECT_FALSE(InReserve(t.small));
    char* again = new char[3 << 20];  // msvcrt's again
    EXPECT_FALSE(InReserve(again));
    EXPECT_TRUE(HeapValidate(CrtHeap(), 0, again));
    delete[] again;
    free(before);  // the block left alone above, released the ordinary way
}

TEST(HeapCheck, SoundHeapsAreNotDamagedAndTurnAPassingRouteOff) {
    CreateReserveHeap();
    TAllocRoute* r = AllocRoute();
    ASSERT_TRUE(r && r->Reserve);
    InterlockedExchange(&r->Damaged, 1);
    EXPECT_FALSE(ProcessHeapsDamaged());
    EXPECT_EQ(r->Damaged, 0);
    EXPECT_FALSE(RouteAroundDamagedCrtHeap());
    EXPECT_EQ(r->Damaged, 0);
}
