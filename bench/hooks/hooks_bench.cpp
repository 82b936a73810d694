// What the run-time hooks cost an exception that the program handles
// itself: a raise caught by a try/except (and a caught access violation),
// with the hooks installed beside the same without them. The two are
// measured in alternation, installing and restoring in between, and the best
// of each is kept.
#include "harness.h"
#include "Forms.h"
#include "Sysutils.h"
#include "hooks/RuntimeHooks.h"
#include "install/Patching.h"

namespace {
volatile int counter;
__attribute__((noinline)) void Raising() { Sysutils::RaiseNew<Sysutils::Exception>("x"); }
__attribute__((noinline)) void Faulting() {
    volatile int* volatile p = nullptr;
    counter = counter + *p;
}
void RaiseAndCatch() { System::TryExcept([] { Raising(); }, [](System::TObject*) { counter = counter + 1; }); }
void FaultAndCatch() { System::TryExcept([] { Faulting(); }, [](System::TObject*) { counter = counter + 1; }); }

void Install() {
    CrashReportSettings.hooks = THookSlots{};
    InstallRuntimeHooks();
}
}  // namespace

int main() {
    // _vcl.bpl loaded as in the program, so that its routines are patched too.
    Forms::TApplication* volatile app = Forms_Application;
    (void)app;
    if (!GetModuleHandleA("_vcl.bpl")) return 2;
    const long rounds = 20000;
    double raiseBase = 1e300, raiseHooked = 1e300, faultBase = 1e300, faultHooked = 1e300;
    size_t patches = 0;
    for (int pass = 0; pass < 5; ++pass) {
        double t = bench::PerCall(RaiseAndCatch, rounds, 1);
        if (t < raiseBase) raiseBase = t;
        t = bench::PerCall(FaultAndCatch, rounds, 1);
        if (t < faultBase) faultBase = t;
        Install();
        patches = PatchJournal.size();
        t = bench::PerCall(RaiseAndCatch, rounds, 1);
        if (t < raiseHooked) raiseHooked = t;
        t = bench::PerCall(FaultAndCatch, rounds, 1);
        if (t < faultHooked) faultHooked = t;
        RestorePatches();
    }
    printf("hooks installed: %u patches\n", (unsigned)patches);
    bench::Report("raise and catch, hooks installed", raiseHooked, "without the hooks", raiseBase);
    bench::Report("access violation caught, hooks installed", faultHooked, "without the hooks", faultBase);
    return patches > 0 && counter > 0 ? 0 : 1;
}
