// Stand-ins for the parts the exception box calls that its tests do not
// exercise: the automatic rules, restart and close, saving, printing,
// mailing and the hang watcher's probe, as the box's table of actions
// (BoxActions). Each call is noted in the file that ORQ_BOX_LOG names (one
// line per call), so the tests see what the box did.
//   ORQ_BOX_SAVE_FILE  the report is appended there by SaveBugReport
//   ORQ_BOX_SAVE_FAIL  SaveBugReport fails (and writes nothing)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "box/BoxActions.h"

namespace {

void AppendTo(const char* path, const std::string& text) {
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(f);
}

}  // namespace

void NoteBoxCall(const std::string& line) {
    if (const char* log = getenv("ORQ_BOX_LOG")) AppendTo(log, line + "\r\n");
}

namespace {

// 1 always, anything else never (the real rule needs ten recent problems).
bool AutoRuleMet(int32_t value) { return value == 1; }

[[noreturn]] void CloseProgram() {
    NoteBoxCall("close");
    ExitProcess(1);
}

[[noreturn]] void RestartProgram() {
    NoteBoxCall("restart");
    ExitProcess(2);
}

bool SaveBugReport(const std::string& report, HWND owner, bool automatic) {
    char b[96];
    snprintf(b, sizeof b, "save owner=%lu automatic=%d", (unsigned long)(UINT_PTR)owner, automatic ? 1 : 0);
    if (getenv("ORQ_BOX_SAVE_FAIL")) {
        NoteBoxCall(std::string(b) + " failed");
        return false;
    }
    const char* file = getenv("ORQ_BOX_SAVE_FILE");
    if (!file) return false;
    AppendTo(file, report);
    NoteBoxCall(b);
    return true;
}

bool PrintBugReport(const std::string& report, HWND owner) {
    char b[96];
    snprintf(b, sizeof b, "print owner=%lu length=%u", (unsigned long)(UINT_PTR)owner, (unsigned)report.size());
    NoteBoxCall(b);
    return true;
}

void MailBugReport(const std::string& report, const std::string& screenshot, HWND owner, bool silent) {
    char b[128];
    snprintf(b, sizeof b, "mail owner=%lu length=%u screenshot=%u silent=%d", (unsigned long)(UINT_PTR)owner,
             (unsigned)report.size(), (unsigned)screenshot.size(), silent ? 1 : 0);
    NoteBoxCall(b);
}

bool PostFreezeProbe(HWND box) {
    char b[64];
    snprintf(b, sizeof b, "probe box=%lu", (unsigned long)(UINT_PTR)box);
    NoteBoxCall(b);
    return true;
}

}  // namespace

TBoxActions BoxActions = {
    AutoRuleMet, SaveBugReport, PrintBugReport, MailBugReport, RestartProgram, CloseProgram, PostFreezeProbe,
};
