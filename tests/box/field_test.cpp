// The exception box's report field in a real box: it holds the whole report
// whatever its size (read back and scrolled to its last line), and its font
// is asked for as a monospaced one.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "box/ExceptionBox.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

// A report of about `size` bytes: numbered lines as wide as a trace's, so
// that a cut or an empty field shows in the text and in the line count.
std::string ReportOfSize(size_t size) {
    std::string r;
    char line[128];
    for (int n = 0; r.size() < size; ++n) {
        wsprintfA(line, "%08X  ORQ00110.bpl   Diagnostico.cpp    %4d +0x%X  Telas::Rotina%05d + 0x%X\r\n",
                  0x65300000 + n * 16, n % 9000, n % 16, n, n % 256);
        r += line;
    }
    r += "fim do relat\xf3rio";   // the last line, without a line break
    return r;
}

class ReportField : public ::testing::Test {
protected:
    void SetUp() override { CrashReportSettings = DefaultCrashReportSettings(); }
    void TearDown() override {
        if (box) {
            if (IsWindow(box->Window)) DestroyWindow(box->Window);
            delete box;
        }
    }
    void Open(const std::string& report) {
        box = new TExceptionBox(false, nullptr, nullptr, report, "", true);
        ASSERT_TRUE(box->Open());
        ASSERT_TRUE(box->ReportEdit);
    }
    // The show button pressed as a click would (its WM_COMMAND); once it is
    // gone, nothing happens.
    void Show() {
        if (box->ShowButton) SendMessageA(box->Window, WM_COMMAND, BN_CLICKED << 16, (LPARAM)box->ShowButton);
    }
    std::string FieldText() const {
        int length = GetWindowTextLengthA(box->ReportEdit);
        std::vector<char> text(length + 1);
        int got = GetWindowTextA(box->ReportEdit, text.data(), length + 1);
        return std::string(text.data(), got);
    }
    TExceptionBox* box = nullptr;
};

TEST_F(ReportField, HoldsTheWholeReportAndScrollsToItsLastLine) {
    // 8 KB fits anywhere; from 32 KB on Wine created the field empty, and a
    // text set later was cut to its length mod 64 KB.
    const struct { const char* label; size_t size; } cases[] = {
        {"8 KB", 8 * 1024}, {"40 KB", 40 * 1024}, {"206 KB (64 threads)", 206 * 1024}, {"1 MB", 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string report = ReportOfSize(c.size);
        Open(report);
        // Collapsed, the field is empty: the report is laid out when shown.
        EXPECT_EQ(GetWindowTextLengthA(box->ReportEdit), 0);
        Show();
        const std::string text = FieldText();
        // Compared whole, told by size: a failure would print a megabyte.
        EXPECT_TRUE(text == report) << "the field holds " << text.size() << " of the report's " << report.size()
                                    << " bytes";
        // The line count: every line of the report is in the field.
        int lines = (int)SendMessageA(box->ReportEdit, EM_GETLINECOUNT, 0, 0);
        int breaks = 0;
        for (char ch : report) breaks += ch == '\n';
        EXPECT_EQ(lines, breaks + 1);
        // Scrolled to the bottom, the last line is the one in view.
        SendMessageA(box->ReportEdit, WM_VSCROLL, SB_BOTTOM, 0);
        RECT r;
        GetClientRect(box->ReportEdit, &r);
        int first = (int)SendMessageA(box->ReportEdit, EM_GETFIRSTVISIBLELINE, 0, 0);
        EXPECT_GT(first, 0);
        LRESULT at = SendMessageA(box->ReportEdit, EM_POSFROMCHAR, (WPARAM)(report.size() - 1), 0);
        int y = (short)HIWORD(at);
        EXPECT_GE(y, 0) << "the last character lies above the field";
        EXPECT_LT(y, r.bottom) << "the last character lies below the field";
        char last[64] = {};
        *(WORD*)last = sizeof last - 1;
        int n = (int)SendMessageA(box->ReportEdit, EM_GETLINE, (WPARAM)(lines - 1), (LPARAM)last);
        EXPECT_EQ(std::string(last, n), "fim do relat\xf3rio");
        DestroyWindow(box->Window);
        delete box;
        box = nullptr;
    }
}

TEST_F(ReportField, ABoxShownExpandedHoldsTheReportFromTheStartAndShowingFillsItOnce) {
    const std::string report = ReportOfSize(40 * 1024);
    CrashReportSettings.showReportAtStart = On;
    Open(report);
    EXPECT_TRUE(FieldText() == report) << "the field holds " << FieldText().size() << " bytes";
    DestroyWindow(box->Window);
    delete box;
    box = nullptr;
    // Collapsed: the field holds the report once shown, and pressing again
    // (the show button is gone) changes nothing.
    CrashReportSettings = DefaultCrashReportSettings();  // the first box emptied showCaption
    Open(report);
    Show();
    EXPECT_EQ(box->ShowButton, nullptr);
    Show();
    EXPECT_TRUE(FieldText() == report) << "the field holds " << FieldText().size() << " bytes";
}

TEST_F(ReportField, FontIsAskedForAsMonospacedCourierNew) {
    Open("relat\xf3rio\r\n");
    HFONT font = (HFONT)SendMessageA(box->ReportEdit, WM_GETFONT, 0, 0);
    ASSERT_EQ(font, box->ReportFont);
    LOGFONTA lf = {};
    ASSERT_EQ(GetObjectA(font, sizeof lf, &lf), (int)sizeof lf);
    EXPECT_STREQ(lf.lfFaceName, "Courier New");
    EXPECT_EQ(lf.lfHeight, -11);
    // A machine without the face falls back to a monospaced one.
    EXPECT_EQ(lf.lfPitchAndFamily & 3, FIXED_PITCH);
    EXPECT_EQ(lf.lfPitchAndFamily & 0xF0, FF_MODERN);
    // And what the field gets here is monospaced.
    HDC dc = GetDC(box->ReportEdit);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm = {};
    GetTextMetricsA(dc, &tm);
    SIZE narrow = {}, wide = {};
    GetTextExtentPoint32A(dc, "iiiiiiii", 8, &narrow);
    GetTextExtentPoint32A(dc, "MMMMMMMM", 8, &wide);
    SelectObject(dc, old);
    ReleaseDC(box->ReportEdit, dc);
    EXPECT_EQ(narrow.cx, wide.cx);
    // TMPF_FIXED_PITCH set means a variable pitch font.
    EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, 0);
}

}  // namespace
