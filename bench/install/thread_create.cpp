// Thread creation through HookCreateThread (registration, the start wrapper
// and its registry removal) beside a plain CreateThread of kernel32, timed in
// alternation in one run: create, wait for the end, close. A third figure,
// a plain creation made suspended and then resumed, shows the share of the
// hook's suspended start in the difference, and the hook without an attached
// registry (SetThreadInfo then does nothing) the share of the registry.
#include "harness.h"

#include "core/ThreadRegistry.h"
#include "install/ThreadHooks.h"

namespace {
typedef HANDLE(WINAPI* TCreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
volatile LONG ran;
DWORD WINAPI Body(LPVOID) {
    InterlockedIncrement(&ran);
    return 0;
}
bool failed;
void RunOne(TCreateThread create, DWORD flags = 0) {
    DWORD id;
    HANDLE h = create(nullptr, 0, Body, nullptr, flags, &id);
    if (!h) {
        failed = true;
        return;
    }
    if (flags & CREATE_SUSPENDED) ResumeThread(h);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}
}  // namespace

int main() {
    if (AttachThreadRegistry() != raCreated) return 1;
    InstallThreadHooks();
    const TCreateThread plain = reinterpret_cast<TCreateThread>(realCreateThread);
    const TCreateThread hooked = &HookCreateThread;
    const long rounds = 300;
    const int repeats = 7;
    double plainBest = 1e300, hookedBest = 1e300, suspendedBest = 1e300, unregisteredBest = 1e300;
    for (int r = 0; r < repeats; ++r) {
        double p = bench::PerCall([&] { RunOne(plain); }, rounds, 1);
        double h = bench::PerCall([&] { RunOne(hooked); }, rounds, 1);
        double s = bench::PerCall([&] { RunOne(plain, CREATE_SUSPENDED); }, rounds, 1);
        DetachThreadRegistry();
        double u = bench::PerCall([&] { RunOne(hooked); }, rounds, 1);
        if (AttachThreadRegistry() != raCreated) return 1;
        if (p < plainBest) plainBest = p;
        if (h < hookedBest) hookedBest = h;
        if (s < suspendedBest) suspendedBest = s;
        if (u < unregisteredBest) unregisteredBest = u;
    }
    bench::Report("thread through HookCreateThread", hookedBest, "plain CreateThread", plainBest);
    bench::Report("plain, created suspended and resumed", suspendedBest, "plain CreateThread", plainBest);
    bench::Report("the hook, no registry attached", unregisteredBest, "plain CreateThread", plainBest);
    RemoveThreadHooks();
    DetachThreadRegistry();
    return failed || ran != 4L * repeats * rounds ? 1 : 0;
}
