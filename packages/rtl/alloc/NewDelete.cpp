// Allocation failure the run-time library's way, linked into every module we
// build (each carries its own copy of the C++ library).
//
// Our code is built without C++ exceptions. A failed operator new, and the
// errors the C++ library itself would throw (a string or vector grown past
// its limit, an index out of range), raise a system exception instead, which
// the run-time library's guards catch like any other: STATUS_NO_MEMORY
// becomes its EOutOfMemory (Sysutils), the others an external exception. So
// running out of memory inside a guarded composition ends at its guard, not
// in "terminate called ...". No part of the run-time library is called here
// (not every module links it): the exception is raised with kernel32 only.
//
// Blocks still come from the C library's malloc: every module allocates
// through msvcrt, so a string made in one module may be released in another.
// The exception is the reserve of AllocRoute.h, taken when a crash reporter
// has found msvcrt's heap damaged.
#include "AllocRoute.h"

#include <stdlib.h>
#include <new>

namespace {

// ---- The shared route --------------------------------------------------------------

TAllocRoute* volatile route;
volatile LONG routeLooked;

// "OrqAllocRoute.<pid in hex>", built without any heap.
void RouteName(wchar_t (&name)[32]) {
    static const wchar_t prefix[] = L"OrqAllocRoute.";
    unsigned n = 0;
    for (; prefix[n]; ++n) name[n] = prefix[n];
    DWORD pid = GetCurrentProcessId();
    for (int shift = 28; shift >= 0; shift -= 4) name[n++] = L"0123456789ABCDEF"[(pid >> shift) & 15];
    name[n] = 0;
}

TAllocRoute* LookUpRoute() {
    wchar_t name[32];
    RouteName(name);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TAllocRoute), name);
    if (!mapping) return nullptr;
    // The view keeps the mapping: the handle is kept open too, for the life
    // of the process, so that a module loaded later finds the same block.
    return static_cast<TAllocRoute*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TAllocRoute)));
}

// The first call of each module makes or opens the mapping; two threads
// racing there both get the same block (the loser's view stays unused).
TAllocRoute* Route() {
    if (routeLooked) return route;
    TAllocRoute* r = LookUpRoute();
    if (r && InterlockedCompareExchangePointer((void* volatile*)&route, r, nullptr) != nullptr) UnmapViewOfFile(r);
    InterlockedExchange(&routeLooked, 1);
    return route;
}

void* FromMalloc(size_t size) {
    TAllocRoute* r = Route();
    if (r && r->Damaged && r->Reserve) return HeapAlloc(r->Reserve, 0, size ? size : 1);
    return malloc(size ? size : 1);
}

void Release(void* p) {
    if (!p) return;
    TAllocRoute* r = Route();
    if (r && r->Used) {
        if (r->Reserve && HeapValidate(r->Reserve, 0, p)) {
            HeapFree(r->Reserve, 0, p);
            return;
        }
        if (r->Damaged) return;
    }
    free(p);
}

// ---- Raising -----------------------------------------------------------------------

// The code the C++ library's own errors are raised with (an application
// code: bit 29 set).
const DWORD kLibraryErrorCode = 0xE0C0E001;

[[noreturn]] void Raise(DWORD code) {
    for (;;) RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void* Allocate(size_t size) {
    void* p = FromMalloc(size);
    if (!p) Raise(STATUS_NO_MEMORY);
    return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return FromMalloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return FromMalloc(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

TAllocRoute* AllocRoute() { return Route(); }

// What the C++ library throws (its functexcept member, replaced whole).
namespace std {
void __throw_bad_alloc() { Raise(STATUS_NO_MEMORY); }
void __throw_length_error(const char*) { Raise(STATUS_NO_MEMORY); }
void __throw_bad_array_new_length() { Raise(STATUS_NO_MEMORY); }
void __throw_bad_exception() { Raise(kLibraryErrorCode); }
void __throw_bad_cast() { Raise(kLibraryErrorCode); }
void __throw_bad_typeid() { Raise(kLibraryErrorCode); }
void __throw_logic_error(const char*) { Raise(kLibraryErrorCode); }
void __throw_domain_error(const char*) { Raise(kLibraryErrorCode); }
void __throw_invalid_argument(const char*) { Raise(kLibraryErrorCode); }
void __throw_out_of_range(const char*) { Raise(kLibraryErrorCode); }
void __throw_out_of_range_fmt(const char*, ...) { Raise(kLibraryErrorCode); }
void __throw_runtime_error(const char*) { Raise(kLibraryErrorCode); }
void __throw_range_error(const char*) { Raise(kLibraryErrorCode); }
void __throw_overflow_error(const char*) { Raise(kLibraryErrorCode); }
void __throw_underflow_error(const char*) { Raise(kLibraryErrorCode); }
}  // namespace std
