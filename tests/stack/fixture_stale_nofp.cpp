// The chain with stale return addresses between its frames, without frame pointers
// (built with -fomit-frame-pointer).
#include "fixture.h"
#define CHAIN_NAME StaleNoFp
#include "fixture_stale.inc"

__attribute__((noinline)) int StaleNoFpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = StaleNoFpLevel1(s, end);
    chainSink = r;
    return r;
}
