// Guarded execution for the live layer of dadAdoVuz: runs a routine with an
// exception registration record of its own on the thread's chain (fs:[0]),
// so that a fault inside it ends the routine instead of the process. The
// run-time library's try/except is not used: this unit must work before and
// without it.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace dadAdoVuz {

// Calls body(context). Returns true when it returned normally, false when a
// system exception (an access violation, a guard page, an in-page error)
// ended it; the body's frames are then abandoned without unwinding, so the
// body must hold no resource and take no lock. A guard page the body
// touched gets its guard back before this returns false.
bool GuardedCall(void (*body)(void* context), void* context);

// Copies count bytes under the guard only (no page check): for reads of code
// and import slots, which are never guard pages.
bool GuardedCopy(const void* source, void* destination, size_t count);

}  // namespace dadAdoVuz

// The quick guarded read (Guard.cpp): the 4 bytes at source to
// destination, fastcall (ecx, edx); 0 when a fault ended the read.
extern "C" __attribute__((fastcall)) int dadAdoVuz_QuickReadDword(const void* source, uint32_t* destination);

namespace dadAdoVuz::core { struct TDecodedInstruction; }
// The core decoder straight over live memory, under a guard record of its
// own (Guard.cpp): fastcall, ecx the address, edx the result. Returns 0 when
// a fault ended the decode, else DecodeFifteen's result with bit 16 set. The
// decoder reads the bytes it needs one by one (the first two unchecked), so
// the decode faults only when it needed a byte it cannot read.
extern "C" __attribute__((fastcall)) uint32_t dadAdoVuz_GuardedDecode(uint32_t address,
                                                                      dadAdoVuz::core::TDecodedInstruction* out);

namespace dadAdoVuz {

// The bytes of the instruction at `address` for a decode that faulted:
// those up to the end of its page (the instruction may still end there,
// before an unreadable page), under the guard only (code is never a guard
// page); 0 when they cannot be read either (the fault was within the page).
// Returns how many bytes were copied, at most 15.
unsigned ReadInstructionBytesToPageEnd(const void* address, unsigned char (&bytes)[15]);

// The 4 bytes at `address` under the guard (an import slot); false when
// they cannot be read.
inline bool ReadDword(const void* address, uint32_t& value) {
    return dadAdoVuz_QuickReadDword(address, &value) != 0;
}

}  // namespace dadAdoVuz
