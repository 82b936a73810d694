// What the exception box asks of the rest of the crash reporter, in one
// table: the automatic rules of the handling flow, saving, printing and
// mailing the report, restart and close, and the hang watcher's probe. The
// box includes nothing of the flow or of the delivery: the crash reporter's
// wiring defines the table with the real routines (unit/BoxWiring.cpp), and a
// test program that shows boxes without the flow defines it with stand-ins
// instead (tests/box/standins.cpp). A nil entry is skipped: its rule is never
// met, its action does nothing, its result is a failure.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

struct TBoxActions {
    // An automatic rule of the settings (autoClose, autoRestart): 0 never,
    // 1 always, n > 1 the ten most recent problems within n seconds.
    bool (*AutoRuleMet)(int32_t value);
    // Saving and printing the report, owned by the box: true when done.
    bool (*Save)(const std::string& report, HWND owner, bool automatic);
    bool (*Print)(const std::string& report, HWND owner);
    // Mailing the report (and the screenshot); the mailer tells the user how
    // it went, the box does not look at the outcome.
    void (*Mail)(const std::string& report, const std::string& screenshot, HWND owner, bool silent);
    // Restart and close the program: neither returns.
    void (*Restart)();
    void (*Close)();
    // A hang's box asks the main thread to answer it (WM_NULL 777/777 to the
    // box once the main thread runs again); false when it could not ask.
    bool (*PostFreezeProbe)(HWND box);
};
extern TBoxActions BoxActions;
