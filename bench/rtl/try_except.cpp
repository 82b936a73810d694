// A try/except whose body raises nothing, and a raise caught by it, beside
// a plain call of the same body (the baseline).
#include "harness.h"
#include "Sysutils.h"

namespace {
volatile int counter;
__attribute__((noinline)) void Body() { counter = counter + 1; }
__attribute__((noinline)) void Raising() { Sysutils::RaiseNew<Sysutils::Exception>("x"); }
}  // namespace

int main() {
    const long rounds = 200000;
    double plain = bench::PerCall([] { Body(); }, rounds);
    double guarded = bench::PerCall([] { System::TryExcept([] { Body(); }, [](System::TObject*) {}); }, rounds);
    double finally = bench::PerCall([] { System::TryFinally([] { Body(); }, [] { Body(); }); }, rounds);
    double raised = bench::PerCall([] { System::TryExcept([] { Raising(); }, [](System::TObject*) {}); }, rounds / 20);
    bench::Report("try/except, nothing raised", guarded, "plain call", plain);
    bench::Report("try/finally, nothing raised", finally, "plain call", plain);
    bench::Report("raise and catch (object made and freed)", raised, "plain call", plain);
    return counter > 0 ? 0 : 1;
}
