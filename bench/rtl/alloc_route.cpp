// operator new and delete over the process's allocation route beside
// msvcrt's malloc and free called directly, for a small and a page-sized
// block: what the shared route costs an ordinary allocation while it is
// off. Side by side in one run.
#include <windows.h>
#include <stdlib.h>

#include "harness.h"

namespace {

void* volatile sink;

template <size_t Size>
__attribute__((noinline)) void NewDelete() {
    char* p = new char[Size];
    sink = p;
    delete[] p;
}

template <size_t Size>
__attribute__((noinline)) void MallocFree() {
    void* p = malloc(Size);
    sink = p;
    free(p);
}

}  // namespace

int main() {
    const long rounds = 200000;
    for (int round = 0; round < 3; ++round) {
        bench::Report("new/delete 32 bytes", bench::PerCall(NewDelete<32>, rounds), "malloc/free 32 bytes",
                      bench::PerCall(MallocFree<32>, rounds));
        bench::Report("new/delete 4096 bytes", bench::PerCall(NewDelete<4096>, rounds), "malloc/free 4096 bytes",
                      bench::PerCall(MallocFree<4096>, rounds));
    }
    return 0;
}
