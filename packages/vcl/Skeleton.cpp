// The skeleton main window that the shell runs until it builds its own
// main form on TApplication.
#include "Forms.h"

// Shows one fixed-size-at-start, resizable window and runs its message loop until the window is
// destroyed, when WM_DESTROY posts the quit message that ends the loop.
static LRESULT CALLBACK SkeletonWndProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_DESTROY) { PostQuitMessage(0); return 0; }
    return DefWindowProcA(w, m, wp, lp);
}

extern "C" void Forms_RunSkeletonWindow(const char* title) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = SkeletonWndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    // A system colour index plus one stands in for a brush handle, so there is no brush to free.
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = "TfrmOrquelia";
    RegisterClassA(&wc);
    HWND w = CreateWindowA("TfrmOrquelia", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                           415, 186, 531, 341, nullptr, nullptr, wc.hInstance, nullptr);
    if (!w) return;
    MSG msg;
    // GetMessageA gives 0 for WM_QUIT and -1 on an error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
