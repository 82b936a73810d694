// The chain with stale return addresses between its frames, with frame pointers.
#include "fixture.h"
#define CHAIN_NAME StaleFp
#include "fixture_stale.inc"

__attribute__((noinline)) int StaleFpEntry(TChainState* s, TChainEnd end) {
    int r;
    s->Lines[0] = __LINE__; r = StaleFpLevel1(s, end);
    chainSink = r;
    return r;
}
