// Call chains the stack tests trace: three routines deep below an entry,
// ending in a system wait, a sleep, a fault or a raise. Every call of the chain stands
// on a line that notes its number, so the tests know the lines to expect.
#pragma once
#include <windows.h>

#ifdef STACK_FIXTURE_PACKAGE
#define FIXTURE_API __declspec(dllexport)
#else
#define FIXTURE_API
#endif

// How a chain ends.
enum TChainEnd { ceWait, ceSleep, ceFault, ceRaise };  // ceRaise: the raising chains only

struct TChainState {
    HANDLE Ready;     // set just before the chain's end
    HANDLE Release;   // what ceWait waits for
    // ceSleep sleeps until this is set: a flag, not a wait with no timeout,
    // so that a suspension between two sleeps finds the thread in Sleep and
    // not in a wait of its own
    volatile long Released;
    int Lines[4];     // the line of each level's call (0: entry, 1, 2: inner levels, 3: the end)
};

// The state's two events, not signalled.
inline void OpenChainState(TChainState& s) {
    s.Ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s.Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Lets a chain's end return (waiting or sleeping), waits for the thread that
// runs it to end and closes the thread and the state's events.
inline void ReleaseChain(TChainState& s, HANDLE thread) {
    InterlockedExchange(&s.Released, 1);
    SetEvent(s.Release);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(s.Ready);
    CloseHandle(s.Release);
}

// With frame pointers (fixture_fp.cpp), without (fixture_nofp.cpp) and in
// the test package (fixture_pkg.cpp). Each returns a value so nothing is a
// tail call.
int FpEntry(TChainState* s, TChainEnd end);
int NoFpEntry(TChainState* s, TChainEnd end);
extern "C" FIXTURE_API int PkgEntry(TChainState* s, TChainEnd end);
// Chains that raise a run-time library exception (System_Raise) from their
// innermost routine when asked (fixture_raise.cpp, fixture_raise_nofp.cpp).
int RaiseFpEntry(TChainState* s, TChainEnd end);
int RaiseNoFpEntry(TChainState* s, TChainEnd end);
// Chains that leave stale return addresses between their live frames before
// they wait (fixture_stale_fp.cpp, fixture_stale_nofp.cpp).
int StaleFpEntry(TChainState* s, TChainEnd end);
int StaleNoFpEntry(TChainState* s, TChainEnd end);
// The first byte of each chain's innermost routine.
void* FpLevel3Start();
void* NoFpLevel3Start();
void* RaiseFpLevel3Start();
void* RaiseNoFpLevel3Start();
