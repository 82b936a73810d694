// The chain with frame pointers, in the test program.
#include "fixture.h"
#define CHAIN_NAME Fp
#include "fixture_chain.inc"

__attribute__((noinline)) int FpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = FpLevel1(s, end);
    chainSink = r;
    return r;
}
