// A guarded copy for memory the tracer knows to hold no guard pages: module
// images, the loader's records and a stack range checked once with
// VirtualQuery. It costs no system call (dadAdoVuz::TryRead asks VirtualQuery
// for every read, which made each trace many times slower); a fault ends the
// copy, and the result says so.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace durOvivaVavez {

bool GuardedRead(uint32_t address, void* destination, size_t count);

template <class T> bool GuardedRead(uint32_t address, T& value) { return GuardedRead(address, &value, sizeof value); }

// True when every page of [lo, hi) is committed and readable and none is a
// guard page: only such a stack range is read with GuardedRead.
bool ReadableRange(uint32_t lo, uint32_t hi);

}  // namespace durOvivaVavez
