// A try/except whose body raises nothing, and a raise caught by it, beside
// a plain call of the same body (the baseline). The object made for a
// system exception, under the making's own guard, beside the same object
// made by hand without it.
#include "harness.h"
#include "Sysconst.h"
#include "Sysutils.h"

namespace {
volatile int counter;
__attribute__((noinline)) void Body() { counter = counter + 1; }
__attribute__((noinline)) void Raising() { Sysutils::RaiseNew<Sysutils::Exception>("x"); }

EXCEPTION_RECORD divide = [] {
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    r.ExceptionAddress = reinterpret_cast<void*>(&Body);
    return r;
}();
__attribute__((noinline)) void MakeGuarded() { System::Free(Sysutils_GetExceptionObject(&divide)); }
__attribute__((noinline)) void MakeByHand() {
    auto* e = System::Create<Sysutils::EDivByZero>(System_LoadResString(&Sysconst_SDivByZero));
    e->ExceptionRecord = static_cast<EXCEPTION_RECORD*>(System_GetMem(sizeof(EXCEPTION_RECORD)));
    *e->ExceptionRecord = divide;
    System::Free(e);
}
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
    double guardedMaking = bench::PerCall([] { MakeGuarded(); }, rounds / 10);
    double byHand = bench::PerCall([] { MakeByHand(); }, rounds / 10);
    bench::Report("system exception's object (guarded)", guardedMaking, "the same object by hand", byHand);
    return counter > 0 ? 0 : 1;
}
