// The chain that raises a run-time library exception, without frame pointers
// (built with -fomit-frame-pointer).
#include "Sysutils.h"
#include "fixture.h"
#define CHAIN_NAME RaiseNoFp
#define CHAIN_RAISES
#include "fixture_chain.inc"

__attribute__((noinline)) int RaiseNoFpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = RaiseNoFpLevel1(s, end);
    chainSink = r;
    return r;
}
