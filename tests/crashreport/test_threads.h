// Threads that the freeze tests share: a spinner that counts until told to
// stop, and one round of allocation of every kind.
#pragma once
#include <windows.h>
#include <stdlib.h>
#include <string>

namespace testthreads {

// A thread that counts as fast as it can until told to stop.
struct Spinner {
    volatile LONG count = 0;
    volatile LONG stop = 0;
    DWORD id = 0;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* p) {
        Spinner* s = (Spinner*)p;
        while (!s->stop) InterlockedIncrement(&s->count);
        return 0;
    }
    Spinner() { thread = CreateThread(nullptr, 0, Run, this, 0, &id); }
    ~Spinner() {
        stop = 1;
        ResumeThread(thread);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    // Counting on: seen within 3 s (a loaded machine may not schedule it at once).
    bool Running() {
        LONG before = count;
        for (int i = 0; i < 300; ++i) {
            Sleep(10);
            if (count != before) return true;
        }
        return false;
    }
    // Suspended: its suspend count, seen by suspending it once more, is above 0.
    bool Suspended() {
        DWORD n = SuspendThread(thread);
        if (n != (DWORD)-1) ResumeThread(thread);
        return n != (DWORD)-1 && n > 0;
    }
};

// One round of allocation from msvcrt's heap, the process heap and the C++
// library's; r is the round's pseudo-random state, stepped here.
inline void AllocateOnce(unsigned& r) {
    r = r * 1103515245 + 12345;
    void* a = malloc(16 + (r >> 16) % 4096);
    void* b = HeapAlloc(GetProcessHeap(), 0, 32 + (r >> 8) % 1024);
    std::string s(100 + (r >> 20) % 200, 'x');
    s += "y";
    HeapFree(GetProcessHeap(), 0, b);
    free(a);
}

}  // namespace testthreads
