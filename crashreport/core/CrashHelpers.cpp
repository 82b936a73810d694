#include "core/CrashHelpers.h"

SYSTEMTIME InstallTime;

namespace {

// A critical section is owned while it names an owning thread with a positive
// recursion count. The lock count is no test: older systems count waiters
// from -1, later ones keep the locked state in its low bit.
bool Owned(const RTL_CRITICAL_SECTION* cs) {
    return cs && cs->OwningThread != nullptr && cs->RecursionCount > 0;
}

const char* ProcessEnvironmentBlock() {
    const char* peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

}  // namespace

bool LoaderLockHeld() {
    const char* peb = ProcessEnvironmentBlock();
    const RTL_CRITICAL_SECTION* loaderLock = *(RTL_CRITICAL_SECTION* const*)(peb + 0xA0);
    const RTL_CRITICAL_SECTION* fastPebLock = *(RTL_CRITICAL_SECTION* const*)(peb + 0x1C);
    return Owned(loaderLock) || Owned(fastPebLock);
}
