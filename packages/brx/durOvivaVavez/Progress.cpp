// The progress indicator: a small window of the composing thread, painted by
// hand (no common controls: loading a library could wait for the loader lock
// of a suspended thread). It never takes activation, so the exception box
// that follows the report gets the foreground as it would without it, and it
// only pumps its own window's messages.
#include <windows.h>

#include "Progress.h"
#include "dadAdoVuz.h"

namespace durOvivaVavez {

namespace {

const uint32_t Magic = 0x50726F67;  // "Prog"
const DWORD ShowAfterMs = 250;      // composing quicker than this is not worth a window
const DWORD RepaintEveryMs = 40;
const uint32_t MaxAreas = 4096;     // further areas are merged into the last
const char ClassName[] = "durOvivaVavezProgress";

struct TProgress {
    uint32_t Magic;
    DWORD Thread, Start, LastPaint;
    HWND Window;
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

void CreateIndicatorWindow(TProgress* p) {
    static ATOM atom;
    if (!atom) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = ThisModule();
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT));
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = ClassName;
        atom = RegisterClassA(&wc);
        if (!atom && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) atom = 1;
        if (!atom) return;
    }
    const int width = 320, height = 70;
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    p->Window = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, ClassName,
                                "Compondo o relat\xf3rio de erros...", WS_POPUP | WS_CAPTION, x, y, width, height,
                                nullptr, nullptr, ThisModule(), nullptr);
    if (!p->Window) return;
    SetWindowLongPtrA(p->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
    ShowWindow(p->Window, SW_SHOWNOACTIVATE);
}

// Shows the window once composing has taken long enough, repaints it now and
// then, and handles the messages of that window only.
void Update(TProgress* p, bool force) {
    DWORD now = GetTickCount();
    if (!p->Window) {
        if (now - p->Start < ShowAfterMs || !p->Total) return;
        CreateIndicatorWindow(p);
        if (!p->Window) return;
        force = true;
    }
    if (!force && now - p->LastPaint < RepaintEveryMs) return;
    p->LastPaint = now;
    InvalidateRect(p->Window, nullptr, FALSE);
    MSG msg;
    for (int i = 0; i < 64 && PeekMessageA(&msg, p->Window, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
    UpdateWindow(p->Window);
}

}  // namespace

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
    if (p->Window) DestroyWindow(p->Window);
    p->Magic = 0;
    VirtualFree(p, 0, MEM_RELEASE);
}

void* ProgressWindow(TProgressHandle handle, double* fraction) {
    TProgress* p = FromHandle(handle);
    if (fraction) *fraction = p && p->Total ? double(p->Done + p->Current) / double(p->Total) : 0.0;
    return p ? p->Window : nullptr;
}

}  // namespace durOvivaVavez
