// Guarded execution for the live layer of dadAdoVuz: runs a routine with an
// exception registration record of its own on the thread's chain (fs:[0]),
// so that a fault inside it ends the routine instead of the process. The
// run-time library's try/except is not used: this unit must work before and
// without it.
#pragma once
#include <stddef.h>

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
