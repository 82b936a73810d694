// The crash path in a process whose other threads hammer the platform's
// locks (lock_stress.h): in every cycle the freeze, a real report of the
// whole process and the real exception box, continued from, must end; every
// thread the freeze keeps has its section in the report; the box is shown,
// painted, and "Continuar aplicação" closes it. A stuck cycle ends the
// program with exit code 3 and a description of where it was stuck.
// ORQ_STRESS_CYCLES sets the cycles of each mix (100 by default).
#include <gtest/gtest.h>

#include "lock_stress.h"

namespace {

using namespace lockstress;

void ExpectSound(const char* name, unsigned workers, int cycles) {
    TMixFigures f = RunMix(name, workers, cycles);
    PrintFigures(name, f);
    EXPECT_EQ(f.Cycles, cycles);
    EXPECT_EQ(f.MissingSections, 0) << f.FirstProblem;
    EXPECT_EQ(f.ReportsWithComposeError, 0) << f.FirstProblem;
    EXPECT_EQ(f.BoxesNotOpened, 0) << f.FirstProblem;
    EXPECT_EQ(f.BoxesNotPainted, 0) << f.FirstProblem;
    EXPECT_EQ(f.BoxesNotClosed, 0) << f.FirstProblem;
    EXPECT_EQ(f.FirstProblem, "");
    // The cycles did freeze something: a freeze that keeps nothing would pass
    // every check above.
    EXPECT_GT(f.KeptTotal, 0);
}

// No workers: the cycle itself (freeze, report, box, continue, thaw) works,
// so that a failure of a mix below is the mix's.
TEST(LockStress, QuietProcess) { ExpectSound("quiet", 0, 3); }

TEST(LockStress, LoadersWithoutPause) { ExpectSound("loaders", kLoaders, CyclesFromEnvironment(100)); }

TEST(LockStress, PaintersWithoutPause) { ExpectSound("painters", kPainters, CyclesFromEnvironment(100)); }

TEST(LockStress, WindowsAndShortLivedThreads) {
    ExpectSound("windows", kWindows | kShortThreads, CyclesFromEnvironment(100));
}

TEST(LockStress, EverythingTogether) { ExpectSound("everything", kEverything, CyclesFromEnvironment(100)); }

}  // namespace
