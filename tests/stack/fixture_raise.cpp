// The chain that raises a run-time library exception, with frame pointers.
#include "Sysutils.h"
#include "fixture.h"
#define CHAIN_NAME RaiseFp
#define CHAIN_RAISES
#include "fixture_chain.inc"

__attribute__((noinline)) int RaiseFpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = RaiseFpLevel1(s, end);
    chainSink = r;
    return r;
}
