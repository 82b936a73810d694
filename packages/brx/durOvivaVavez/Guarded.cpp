// Guarded reads over the run-time library's try/except.
#include "Guarded.h"

#include <windows.h>

#include "System.h"

namespace durOvivaVavez {

namespace {

// A plain loop, not memcpy: the copy must stay inside the guarded body.
__attribute__((noinline)) void Copy(const volatile unsigned char* source, unsigned char* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = source[i];
}

}  // namespace

bool GuardedRead(uint32_t address, void* destination, size_t count) {
    if (!count) return true;
    if (address < 0x10000 || address + count < address) return false;  // the first 64 KB are never mapped
    const volatile unsigned char* source = reinterpret_cast<const volatile unsigned char*>(address);
    unsigned char* out = static_cast<unsigned char*>(destination);
    return !System::TryExcept([&] { Copy(source, out, count); }, [&](System::TObject*) {});
}

bool ReadableRange(uint32_t lo, uint32_t hi) {
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    for (uint32_t a = lo; a < hi;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(a), &mbi, sizeof mbi) != sizeof mbi) return false;
        if (mbi.State != MEM_COMMIT || !(mbi.Protect & readable) || (mbi.Protect & PAGE_GUARD)) return false;
        uint32_t end = uint32_t(mbi.BaseAddress) + mbi.RegionSize;
        if (end <= a) return false;
        a = end;
    }
    return true;
}

}  // namespace durOvivaVavez
