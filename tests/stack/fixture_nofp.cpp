// The chain without frame pointers (built with -fomit-frame-pointer), in the
// test program.
#include "fixture.h"
#define CHAIN_NAME NoFp
#include "fixture_chain.inc"

__attribute__((noinline)) int NoFpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = NoFpLevel1(s, end);
    chainSink = r;
    return r;
}
