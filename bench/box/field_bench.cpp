// The exception box's report field: created empty, its font set, its limit
// raised and then filled (as the box does), beside created with its text and
// given its font afterwards (laid out twice, and empty under Wine past 32 KB,
// so the baseline is measured only where it works). The field is a child of a
// hidden window, with the box's style, size and font.
#include <windows.h>

#include <string>

#include "harness.h"

namespace {

const DWORD FieldStyle = 0x50301804 & ~WS_VISIBLE;

std::string Report(size_t size) {
    std::string r;
    char line[128];
    for (int n = 0; r.size() < size; ++n) {
        wsprintfA(line, "%08X  ORQ00110.bpl   Diagnostico.cpp    %4d +0x%X  Telas::Rotina%05d + 0x%X\r\n",
                  0x65300000 + n * 16, n % 9000, n % 16, n, n % 256);
        r += line;
    }
    return r;
}

HWND parent;
HFONT font;

void FilledAfterwards(const std::string& report) {
    HWND edit = CreateWindowExA(0, "Edit", "", FieldStyle, 7, 6, 508, 383, parent, nullptr, nullptr, nullptr);
    SendMessageA(edit, WM_SETFONT, (WPARAM)font, 0);
    SendMessageA(edit, EM_SETLIMITTEXT, (WPARAM)report.size() + 1, 0);
    SetWindowTextA(edit, report.c_str());
    DestroyWindow(edit);
}

void CreatedWithText(const std::string& report) {
    HWND edit = CreateWindowExA(0, "Edit", report.c_str(), FieldStyle, 7, 6, 508, 383, parent, nullptr, nullptr,
                                nullptr);
    SendMessageA(edit, WM_SETFONT, (WPARAM)font, 0);
    DestroyWindow(edit);
}

}  // namespace

int main() {
    parent = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 600, 500, nullptr, nullptr, nullptr, nullptr);
    font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FIXED_PITCH | FF_MODERN,
                       "Courier New");
    if (!parent || !font) return 1;
    for (size_t size : {8 * 1024, 30 * 1024}) {
        const std::string report = Report(size);
        double fresh = bench::PerCall([&] { FilledAfterwards(report); }, 20);
        double old = bench::PerCall([&] { CreatedWithText(report); }, 20);
        char what[64];
        wsprintfA(what, "field filled afterwards, %u KB", (unsigned)(size / 1024));
        bench::Report(what, fresh, "created with its text", old);
    }
    // Past 32 KB only the field filled afterwards holds the report; measured
    // against the 8 KB report to show how it grows.
    const std::string small = Report(8 * 1024);
    double base = bench::PerCall([&] { FilledAfterwards(small); }, 20);
    for (size_t size : {206 * 1024, 1024 * 1024}) {
        const std::string report = Report(size);
        double t = bench::PerCall([&] { FilledAfterwards(report); }, size > 300 * 1024 ? 2 : 5, 3);
        char what[64];
        wsprintfA(what, "field filled afterwards, %u KB", (unsigned)(size / 1024));
        bench::Report(what, t, "the same, 8 KB", base);
    }
    DeleteObject(font);
    DestroyWindow(parent);
    return 0;
}
