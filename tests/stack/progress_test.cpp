// The progress indicator: shown once composing has lasted a quarter of a
// second, weighted by its areas, never active, gone once closed.
#include <gtest/gtest.h>
#include <windows.h>

#include "durOvivaVavez.h"

using namespace durOvivaVavez;

namespace {

TEST(Progress, ShowsWeightedProgressWithoutActivation) {
    TProgressHandle p = NewProgressBar();
    ASSERT_NE(p, 0u);
    AddProgressArea(p, 100);
    AddProgressArea(p, 300);
    AddProgressArea(p, 600);
    double fraction = -1;
    ProgressWindow(p, &fraction);
    EXPECT_EQ(fraction, 0.0);
    // Past the time the indicator waits before it shows (250 ms), by the
    // clock it reads, counted from after its start.
    const DWORD start = GetTickCount();
    while (GetTickCount() - start <= 250) Sleep(10);
    ProgressAreaDone(p);
    // Its own thread makes the window (on a loaded machine not at once).
    HWND window = nullptr;
    for (int i = 0; i < 100 && !(window = static_cast<HWND>(ProgressWindow(p, &fraction))); ++i) Sleep(50);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_DOUBLE_EQ(fraction, 0.1);
    ProgressAreaDone(p);
    ProgressWindow(p, &fraction);
    EXPECT_DOUBLE_EQ(fraction, 0.4);
    // Never activated (other tests' windows may come and go on the display).
    EXPECT_NE(GetForegroundWindow(), window);
    EXPECT_NE(GetActiveWindow(), window);
    EXPECT_TRUE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    EXPECT_STREQ(caption, "Compondo o relat\xf3rio de erros...");
    ProgressAreaDone(p);
    ProgressAreaDone(p);  // one more than there are areas: stays at the end
    ProgressWindow(p, &fraction);
    EXPECT_DOUBLE_EQ(fraction, 1.0);
    CloseProgressBar(p);
    EXPECT_EQ(p, 0u);
    // Its thread destroys it (Wine takes up to 2 s to confirm with no window manager).
    for (int i = 0; i < 100 && IsWindow(window); ++i) Sleep(50);
    EXPECT_FALSE(IsWindow(window));
}

TEST(Progress, NullAndStaleHandlesDoNothing) {
    TProgressHandle none = 0;
    AddProgressArea(none, 5);
    ProgressAreaDone(none);
    CloseProgressBar(none);
    EXPECT_EQ(none, 0u);
    TProgressHandle p = NewProgressBar();
    TProgressHandle stale = p;
    CloseProgressBar(p);
    AddProgressArea(stale, 5);  // released memory: refused, not written
    ProgressAreaDone(stale);
    CloseProgressBar(stale);
    EXPECT_EQ(stale, 0u);
    int garbage[4] = {1, 2, 3, 4};
    TProgressHandle made = reinterpret_cast<TProgressHandle>(garbage);
    AddProgressArea(made, 7);
    EXPECT_EQ(garbage[0], 1);
    EXPECT_EQ(ProgressWindow(made, nullptr), nullptr);
}

// An indicator belongs to the thread that made it: another thread's calls
// are refused (its window could not be handled there).
DWORD WINAPI MarkDoneElsewhere(void* h) {
    ProgressAreaDone(*static_cast<TProgressHandle*>(h));
    return 0;
}

TEST(Progress, OtherThreadsCannotDriveIt) {
    TProgressHandle p = NewProgressBar();
    AddProgressArea(p, 10);
    HANDLE t = CreateThread(nullptr, 0, MarkDoneElsewhere, &p, 0, nullptr);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    double fraction = -1;
    ProgressWindow(p, &fraction);
    EXPECT_EQ(fraction, 0.0);
    CloseProgressBar(p);
}

}  // namespace
