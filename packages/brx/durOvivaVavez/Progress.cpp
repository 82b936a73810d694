// The progress indicator: a small window, painted by hand (no common
// controls: loading a library could wait for the loader lock of a suspended
// thread). It never takes activation, so the exception box that follows the
// report gets the foreground as it would without it.
//
// The window has a thread of its own, started once composing has taken long
// enough to show it: creating and painting a window needs the window
// system's locks, which a thread suspended for the report may hold. Then the
// indicator's thread waits, not the composer; the composer only writes the
// figures and waits for the window a bounded time.
#include <windows.h>

#include "Progress.h"
#include "dadAdoVuz.h"

namespace durOvivaVavez {

namespace {

const uint32_t Magic = 0x50726F67;  // "Prog"
const DWORD ShowAfterMs = 250;      // composing quicker than this is not worth a window
const DWORD RepaintEveryMs = 40;
const uint32_t MaxAreas = 4096;     // further areas are merged into the last
const DWORD WindowWaitMs = 100;     // for the window to be made, once
const char ClassName[] = "durOvivaVavezProgress";

struct TProgress {
    uint32_t Magic;
    DWORD Thread, Start, LastPaint;
    HWND volatile Window;              // made by the indicator's thread
    HANDLE WindowThread, Created, Close, Finished;
    volatile LONG Orphaned;            // the composer is gone: the thread releases the block
    uint64_t Total, Done, Current;  // Current: the part done of the next area
    uint32_t AreaCount, NextArea;
    uint64_t Areas[MaxAreas];
};

HINSTANCE ThisModule() {
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(reinterpret_cast<const void*>(&ThisModule), &mbi, sizeof mbi)
               ? static_cast<HINSTANCE>(mbi.AllocationBase) : nullptr;
}

// A handle is used only when it names a live indicator of this thread: a
// stale or made-up handle must not be written through.
TProgress* FromHandle(TProgressHandle handle) {
    uint32_t magic = 0;
    TProgress* p = reinterpret_cast<TProgress*>(handle);
    if (!handle || !dadAdoVuz::TryRead(p, &magic, sizeof magic) || magic != Magic) return nullptr;
    return p->Thread == GetCurrentThreadId() ? p : nullptr;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        RECT r;
        GetClientRect(window, &r);
        InflateRect(&r, -10, -10);
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        InflateRect(&r, -2, -2);
        TProgress* p = reinterpret_cast<TProgress*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (p && p->Total) {
            uint64_t done = p->Done + p->Current;
            if (done > p->Total) done = p->Total;
            RECT bar = r;
            bar.right = r.left + LONG(double(r.right - r.left) * double(done) / double(p->Total));
            FillRect(dc, &bar, GetSysColorBrush(COLOR_HIGHLIGHT));
        }
        EndPaint(window, &ps);
        return 0;
    }
    if (message == WM_CLOSE) return 0;  // the composer closes it, not the user
    return DefWindowProcA(window, message, wParam, lParam);
}

ATOM indicatorClass;

// The window class, with its cursor: loading a cursor takes the loader's
// lock, so the class is registered before it is needed (PrepareProgressBar).
bool RegisterIndicatorClass() {
    ATOM& atom = indicatorClass;
    if (!atom) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = ThisModule();
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT));
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = ClassName;
        atom = RegisterClassA(&wc);
        if (!atom && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) atom = 1;
    }
    return atom != 0;
}

HWND CreateIndicatorWindow(TProgress* p) {
    if (!RegisterIndicatorClass()) return nullptr;
    const int width = 320, height = 70;
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, ClassName,
                                  "Compondo o relat\xf3rio de erros...", WS_POPUP | WS_CAPTION, x, y, width, height,
                                  nullptr, nullptr, ThisModule(), nullptr);
    if (!window) return nullptr;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
    ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

// The indicator's thread: makes the window, repaints it now and then, handles
// its messages, and ends when the composer closes the indicator. When the
// composer has given it up (it waited too long here), it releases the block.
DWORD WINAPI IndicatorThread(void* block) {
    TProgress* p = static_cast<TProgress*>(block);
    HWND window = CreateIndicatorWindow(p);
    p->Window = window;
    SetEvent(p->Created);
    while (window) {
        DWORD wait = MsgWaitForMultipleObjects(1, &p->Close, FALSE, RepaintEveryMs, QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0) break;
        MSG msg;
        for (int i = 0; i < 64 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
        InvalidateRect(window, nullptr, FALSE);
        UpdateWindow(window);
    }
    if (window) DestroyWindow(window);
    p->Window = nullptr;
    // Done with the block: whoever is last releases it. (The thread's own end
    // can take long under Wine; the composer waits for Finished, not for that.)
    HANDLE finished = p->Finished;
    if (InterlockedExchange(&p->Orphaned, 2) == 1) {
        CloseHandle(p->Created);
        CloseHandle(p->Close);
        CloseHandle(p->WindowThread);
        VirtualFree(p, 0, MEM_RELEASE);
        CloseHandle(finished);
    } else {
        SetEvent(finished);  // the block is the composer's from here on
    }
    return 0;
}

// Starts the indicator's thread once composing has taken long enough.
void Update(TProgress* p, bool) {
    if (p->WindowThread || GetTickCount() - p->Start < ShowAfterMs || !p->Total) return;
    p->Created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->Close = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->Finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (p->Created && p->Close && p->Finished)
        p->WindowThread = CreateThread(nullptr, 0, IndicatorThread, p, 0, nullptr);
    if (!p->WindowThread) {
        for (HANDLE h : {p->Created, p->Close, p->Finished})
            if (h) CloseHandle(h);
        p->Created = p->Close = p->Finished = nullptr;
        p->Start = GetTickCount();  // tried again a quarter of a second later
        return;
    }
    WaitForSingleObject(p->Created, WindowWaitMs);
}

}  // namespace

void PrepareProgressBar() { RegisterIndicatorClass(); }

TProgressHandle NewProgressBar() {
    void* block = VirtualAlloc(nullptr, sizeof(TProgress), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!block) return 0;
    TProgress* p = static_cast<TProgress*>(block);  // zero-filled by VirtualAlloc
    p->Magic = Magic;
    p->Thread = GetCurrentThreadId();
    p->Start = GetTickCount();
    return reinterpret_cast<TProgressHandle>(p);
}

void AddProgressArea(TProgressHandle handle, uint64_t weight) {
    TProgress* p = FromHandle(handle);
    if (!p) return;
    if (p->AreaCount < MaxAreas) p->Areas[p->AreaCount++] = weight;
    else p->Areas[MaxAreas - 1] += weight;
    p->Total += weight;
    Update(p, false);
}

void ProgressAreaDone(TProgressHandle handle) {
    TProgress* p = FromHandle(handle);
    if (!p) return;
    if (p->NextArea < p->AreaCount) p->Done += p->Areas[p->NextArea++];
    p->Current = 0;
    Update(p, true);
}

void ProgressAdvance(TProgressHandle handle, uint64_t amount) {
    TProgress* p = FromHandle(handle);
    if (!p) return;
    uint64_t limit = p->NextArea < p->AreaCount ? p->Areas[p->NextArea] : 0;
    p->Current = p->Current + amount > limit ? limit : p->Current + amount;
    Update(p, false);
}

void CloseProgressBar(TProgressHandle& handle) {
    TProgress* p = FromHandle(handle);
    handle = 0;
    if (!p) return;
    p->Magic = 0;
    if (p->WindowThread) {
        SetEvent(p->Close);
        // Not waited for: destroying a window can take seconds (Wine waits up
        // to 2 s for a window manager to confirm), and a thread stuck in the
        // window system would keep the composer. The thread releases the block
        // itself, unless it has ended already.
        if (InterlockedExchange(&p->Orphaned, 1) == 0) return;
        // It said it had ended and sets Finished right after: a moment at most.
        if (WaitForSingleObject(p->Finished, 1000) != WAIT_OBJECT_0) return;  // left, not freed under it
        for (HANDLE h : {p->WindowThread, p->Created, p->Close, p->Finished}) CloseHandle(h);
    }
    VirtualFree(p, 0, MEM_RELEASE);
}

void* ProgressWindow(TProgressHandle handle, double* fraction) {
    TProgress* p = FromHandle(handle);
    if (fraction) *fraction = p && p->Total ? double(p->Done + p->Current) / double(p->Total) : 0.0;
    return p ? p->Window : nullptr;
}

}  // namespace durOvivaVavez
