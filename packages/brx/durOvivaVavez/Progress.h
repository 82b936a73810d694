// The progress indicator's part inside the unit: the tracer advances the
// current area while it scans a stack.
#pragma once
#include <stdint.h>

#include "durOvivaVavez.h"

namespace durOvivaVavez {

// Adds amount to the part done of the current area (never beyond its weight).
void ProgressAdvance(TProgressHandle handle, uint64_t amount);

}  // namespace durOvivaVavez
