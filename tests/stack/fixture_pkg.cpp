// The chain with frame pointers, in a package of its own.
#define STACK_FIXTURE_PACKAGE
#include "fixture.h"
#define CHAIN_NAME Pkg
#include "fixture_chain.inc"

extern "C" __attribute__((noinline)) int PkgEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = PkgLevel1(s, end);
    chainSink = r;
    return r;
}
