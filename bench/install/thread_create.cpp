// Thread creation through HookCreateThread (registration, the start wrapper
// and its registry removal) beside a plain CreateThread of kernel32, timed in
// alternation in one run: create, wait for the end, close; with 0, 16, 64
// and 256 other threads alive (created through the hook, so registered),
// since the registry's cost must not grow with them. Then 1,024 threads
// created and left waiting, through the hook and plainly, in alternation.
// Two more figures: a plain creation made suspended and then resumed shows
// the share of the hook's suspended start in the difference, and the hook
// without an attached registry (SetThreadInfo then does nothing) the share
// of the registry.
#include "harness.h"

#include <vector>

#include "process/ThreadRegistry.h"
#include "install/ThreadHooks.h"

namespace {
typedef HANDLE(WINAPI* TCreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
volatile LONG ran;
DWORD WINAPI Body(LPVOID) {
    InterlockedIncrement(&ran);
    return 0;
}
DWORD WINAPI Wait(LPVOID event) {
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 0;
}
bool failed;
// Small stacks: 1,024 threads of the default megabyte would fill half the
// address space.
const SIZE_T kStack = 64 * 1024;
void RunOne(TCreateThread create, DWORD flags = 0) {
    DWORD id;
    HANDLE h = create(nullptr, kStack, Body, nullptr, flags | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (!h) {
        failed = true;
        return;
    }
    if (flags & CREATE_SUSPENDED) ResumeThread(h);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// Threads that wait for one event until released.
struct TWaiting {
    HANDLE Go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> Threads;
    void Add(TCreateThread create, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            DWORD id;
            HANDLE h = create(nullptr, kStack, Wait, Go, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
            if (h) Threads.push_back(h);
            else failed = true;
        }
    }
    void Release() {
        SetEvent(Go);
        for (HANDLE h : Threads) {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        Threads.clear();
        ResetEvent(Go);
    }
    ~TWaiting() {
        Release();
        CloseHandle(Go);
    }
};

double Median(std::vector<double> v) {
    std::vector<double> s = v;
    for (size_t i = 1; i < s.size(); ++i)
        for (size_t j = i; j > 0 && s[j - 1] > s[j]; --j) std::swap(s[j - 1], s[j]);
    return s.empty() ? 0 : s[s.size() / 2];
}
}  // namespace

int main() {
    if (AttachThreadRegistry() != raCreated) return 1;
    InstallThreadHooks();
    const TCreateThread plain = reinterpret_cast<TCreateThread>(realCreateThread);
    const TCreateThread hooked = &HookCreateThread;
    const long rounds = 200;
    const int repeats = 5;
    long expected = 0;

    printf("-- one thread created and ended, by the number of other threads alive (median of %d)\n", repeats);
    const size_t alive[] = {0, 16, 64, 256};
    for (size_t n : alive) {
        TWaiting others;
        others.Add(hooked, n);
        std::vector<double> p, h;
        for (int r = 0; r < repeats; ++r) {
            p.push_back(bench::PerCall([&] { RunOne(plain); }, rounds, 1));
            h.push_back(bench::PerCall([&] { RunOne(hooked); }, rounds, 1));
            expected += 2 * rounds;
        }
        char what[64];
        wsprintfA(what, "through the hook, %u alive", (unsigned)n);
        bench::Report(what, Median(h), "plain CreateThread", Median(p));
    }

    printf("-- 1,024 threads created and left waiting (median of 3)\n");
    {
        // Each quarter of the 1,024 timed on its own: a creation that costs
        // more the more threads are alive shows in the last quarter.
        std::vector<double> p, h, pq[4], hq[4];
        TWaiting batch;
        for (int r = 0; r < 3; ++r) {
            double t0 = bench::Now(), t = t0;
            for (int q = 0; q < 4; ++q) {
                batch.Add(plain, 256);
                const double t1 = bench::Now();
                pq[q].push_back(t1 - t), t = t1;
            }
            p.push_back(bench::Now() - t0);
            batch.Release();
            t0 = t = bench::Now();
            for (int q = 0; q < 4; ++q) {
                batch.Add(hooked, 256);
                const double t1 = bench::Now();
                hq[q].push_back(t1 - t), t = t1;
            }
            h.push_back(bench::Now() - t0);
            batch.Release();
        }
        bench::Report("1,024 threads through the hook", Median(h), "1,024 plain", Median(p));
        for (int q = 0; q < 4; ++q) {
            char what[64], base[64];
            wsprintfA(what, "  hook, threads %d-%d", q * 256 + 1, q * 256 + 256);
            wsprintfA(base, "plain, threads %d-%d", q * 256 + 1, q * 256 + 256);
            bench::Report(what, Median(hq[q]), base, Median(pq[q]));
        }
        // The registration's calls into the system with 1,024 threads alive,
        // each beside a plain creation among as many (per thread).
        batch.Add(hooked, 1024);
        HANDLE self = GetCurrentProcess(), thread = GetCurrentThread();
        std::vector<double> lock, copy, one;
        for (int r = 0; r < repeats; ++r) {
            lock.push_back(bench::PerCall(
                [&] {
                    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
                    ReleaseMutex(ThreadRegistry->ListMutex);
                },
                rounds * 5, 1));
            copy.push_back(bench::PerCall(
                [&] {
                    HANDLE c = nullptr;
                    DuplicateHandle(self, thread, self, &c, SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
                    if (c) CloseHandle(c);
                    else failed = true;
                },
                rounds * 5, 1));
            const double t0 = bench::Now();
            batch.Add(plain, 64);
            one.push_back((bench::Now() - t0) / 64);
        }
        bench::Report("  list lock taken and given back, 1,024 alive", Median(lock), "one plain creation", Median(one));
        bench::Report("  entry handle copied and closed, 1,024 alive", Median(copy), "one plain creation", Median(one));
    }

    printf("-- shares of the difference, 0 alive (median of %d)\n", repeats);
    std::vector<double> p, s, u;
    for (int r = 0; r < repeats; ++r) {
        p.push_back(bench::PerCall([&] { RunOne(plain); }, rounds, 1));
        s.push_back(bench::PerCall([&] { RunOne(plain, CREATE_SUSPENDED); }, rounds, 1));
        DetachThreadRegistry();
        u.push_back(bench::PerCall([&] { RunOne(hooked); }, rounds, 1));
        if (AttachThreadRegistry() != raCreated) return 1;
        expected += 3 * rounds;
    }
    bench::Report("plain, created suspended and resumed", Median(s), "plain CreateThread", Median(p));
    bench::Report("the hook, no registry attached", Median(u), "plain CreateThread", Median(p));

    // The pieces of one thread's registration and removal, each beside the
    // plain creation: the list lock taken and given back (twice: at the
    // start and at the end), the entry's handle copied and closed, the
    // entry's three blocks made and freed.
    printf("-- pieces of a registration, 0 alive (median of %d)\n", repeats);
    std::vector<double> lock, copy, blocks, plainAgain;
    HANDLE self = GetCurrentProcess(), thread = GetCurrentThread();
    for (int r = 0; r < repeats; ++r) {
        plainAgain.push_back(bench::PerCall([&] { RunOne(plain); }, rounds, 1));
        expected += rounds;
        lock.push_back(bench::PerCall(
            [&] {
                WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
                ReleaseMutex(ThreadRegistry->ListMutex);
            },
            rounds * 10, 1));
        copy.push_back(bench::PerCall(
            [&] {
                HANDLE h = nullptr;
                DuplicateHandle(self, thread, self, &h, SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
                if (h) CloseHandle(h);
                else failed = true;
            },
            rounds * 10, 1));
        blocks.push_back(bench::PerCall(
            [&] {
                HLOCAL b[3] = {LocalAlloc(LMEM_ZEROINIT, 28), LocalAlloc(LMEM_ZEROINIT, 8), LocalAlloc(LMEM_ZEROINIT, 8)};
                for (HLOCAL x : b) LocalFree(x);
            },
            rounds * 10, 1));
    }
    bench::Report("list lock taken and given back", Median(lock), "plain CreateThread", Median(plainAgain));
    bench::Report("entry handle copied and closed", Median(copy), "plain CreateThread", Median(plainAgain));
    bench::Report("entry blocks made and freed", Median(blocks), "plain CreateThread", Median(plainAgain));
    RemoveThreadHooks();
    DetachThreadRegistry();
    if (failed) printf("a thread could not be created\n");
    if (ran != expected) printf("%ld bodies ran, %ld expected\n", (long)ran, expected);
    return failed || ran != expected ? 1 : 0;
}
