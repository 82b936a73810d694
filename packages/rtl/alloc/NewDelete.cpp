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
#include <windows.h>
#include <stdlib.h>
#include <new>

namespace {

// The code the C++ library's own errors are raised with (an application
// code: bit 29 set).
const DWORD kLibraryErrorCode = 0xE0C0E001;

[[noreturn]] void Raise(DWORD code) {
    for (;;) RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void* Allocate(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) Raise(STATUS_NO_MEMORY);
    return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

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
