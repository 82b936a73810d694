// Chains of distinct routines for the tracer bench: DeepLevel<n> calls
// DeepLevel<n - 1> down to DeepLevel<0>, which waits. Every level is a
// routine of its own (its own return address), so the tracer folds nothing.
#pragma once
#include <windows.h>

struct TDeepState {
    HANDLE Ready;      // set just before the innermost level waits
    HANDLE Release;    // what the innermost level waits for
    int CallLine;      // the line of each level's call of the next
    int WaitLine;      // the line of the innermost level's wait
};

// Runs a chain of depth levels (30, 100 or 250) below DeepEntry; false for
// another depth.
int DeepEntry(TDeepState* s, int depth);

// One routine calling itself depth times, then waiting: a stack deeper than
// the tracer's frame limit (256), which must cost it its first frames only.
int DeepRecursion(TDeepState* s, int depth);
