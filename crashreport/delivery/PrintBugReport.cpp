// Printing the report: 8-point Courier New within fixed margins, long lines
// wrapped at word boundaries, a new page when a line no longer fits.
#include <windows.h>
#include <commdlg.h>

#include <vector>

#include "System.h"
#include "process/CrashHelpers.h"
#include "delivery/SaveAndPrint.h"
#include "settings/CrashReportSettings.h"

static_assert(sizeof(PRINTDLGA) == 66, "the print dialog's record of 32-bit Windows");
static_assert(sizeof(DOCINFOA) == 20, "the document record of 32-bit Windows");

namespace {

// Device pixels of the printer, from the paper's edges.
struct TPageGeometry {
    int Top;          // 10 mm from the top edge
    int BottomLimit;  // where the lines of a page end
    int Left;         // 20 mm from the left edge
    int Width;        // text width: the right margin is 10 mm
};

// Integer division rounded to the nearest value.
int RoundDiv(int value, int divisor) { return divisor > 0 ? (value + divisor / 2) / divisor : 0; }

// A printer whose unprintable border is wider than a margin draws from its
// first printable pixel: a negative margin would put text outside the page.
int Margin(int value) { return value > 0 ? value : 0; }

TPageGeometry PageGeometry(HDC dc) {
    const int horzRes = GetDeviceCaps(dc, HORZRES), horzSize = GetDeviceCaps(dc, HORZSIZE);
    const int vertRes = GetDeviceCaps(dc, VERTRES), vertSize = GetDeviceCaps(dc, VERTSIZE);
    const int offsetX = GetDeviceCaps(dc, PHYSICALOFFSETX), offsetY = GetDeviceCaps(dc, PHYSICALOFFSETY);
    TPageGeometry g;
    g.Top = Margin(RoundDiv(vertRes * 10, vertSize) - offsetY);
    g.BottomLimit = vertRes - 2 * g.Top;
    g.Left = Margin(RoundDiv(horzRes * 20, horzSize) - offsetX);
    const int right = Margin(RoundDiv(horzRes * 10, horzSize) - offsetX);
    g.Width = horzRes - g.Left - right;
    return g;
}

// The report's lines: split at every CR LF, a final CR LF making no extra
// line; an empty line is a blank so that it keeps one line's height.
std::vector<std::string> ReportLines(const std::string& report) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find("\r\n", start);
        if (end == std::string::npos) end = report.size();
        lines.push_back(end > start ? report.substr(start, end - start) : std::string(" "));
        start = end + 2;
    }
    return lines;
}

// The pages of the document. False when a page could not be started or ended.
bool PrintPages(HDC dc, const std::vector<std::string>& lines, const TPageGeometry& g) {
    // No prefix processing: an "&" in a path or a message is printed as it is.
    const UINT format = DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX;
    if (StartPage(dc) <= 0) return false;
    int y = g.Top;
    for (const std::string& line : lines) {
        RECT rect = {0, 0, g.Width, g.BottomLimit};
        DrawTextA(dc, line.data(), (int)line.size(), &rect, format | DT_CALCRECT);
        const int height = rect.bottom - rect.top;
        if (g.BottomLimit < y + height) {
            if (EndPage(dc) <= 0 || StartPage(dc) <= 0) return false;
            y = g.Top;
        }
        OffsetRect(&rect, g.Left, y);
        DrawTextA(dc, line.data(), (int)line.size(), &rect, format);
        y = rect.bottom;
    }
    return EndPage(dc) > 0;
}

// True when the system has a default printer. Asked without a window: the
// print dialog itself warns about a missing printer in a box on some systems
// (Wine) even when told not to.
bool HasDefaultPrinter() {
    PRINTDLGA pd;
    memset(&pd, 0, sizeof pd);
    pd.lStructSize = sizeof pd;
    pd.Flags = PD_RETURNDEFAULT | PD_NOWARNING;
    const BOOL found = PrintDlgA(&pd);
    if (pd.hDevMode) GlobalFree(pd.hDevMode);
    if (pd.hDevNames) GlobalFree(pd.hDevNames);
    return found != FALSE;
}

// The printer's device context from the print dialog; nullptr when the user
// cancels or there is no printer (no warning box either way).
HDC AskPrinter(HWND owner) {
    if (!HasDefaultPrinter()) return nullptr;
    PRINTDLGA pd;
    memset(&pd, 0, sizeof pd);
    pd.lStructSize = sizeof pd;
    pd.hwndOwner = owner;
    pd.Flags = PD_NONETWORKBUTTON | PD_HIDEPRINTTOFILE | PD_USEDEVMODECOPIESANDCOLLATE | PD_RETURNDC | PD_NOWARNING |
               PD_NOPAGENUMS | PD_NOSELECTION;
    const BOOL chosen = PrintDlgA(&pd);
    // The dialog hands over its device-mode and device-names blocks: only
    // the device context is used.
    if (pd.hDevMode) GlobalFree(pd.hDevMode);
    if (pd.hDevNames) GlobalFree(pd.hDevNames);
    if (!chosen) {
        if (pd.hDC) DeleteDC(pd.hDC);
        return nullptr;
    }
    return pd.hDC;
}

// The document on an open printer context. True only when the document was
// started and every page and the document were ended; otherwise the job is
// aborted, so that no partial printout is left in the queue.
bool PrintDocument(HDC dc, const std::string& report) {
    SetMapMode(dc, MM_TEXT);
    const TPageGeometry g = PageGeometry(dc);
    const std::string title = CrashReportSettings.printCaption.Text();
    DOCINFOA doc;
    memset(&doc, 0, sizeof doc);
    doc.cbSize = sizeof doc;
    doc.lpszDocName = title.c_str();
    if (StartDocA(dc, &doc) <= 0) return false;
    bool printed = false;
    System::TryFinally([&] { printed = PrintPages(dc, ReportLines(report), g) && EndDoc(dc) > 0; },
                       [&] {
                           if (!printed) AbortDoc(dc);
                       });
    return printed;
}

bool PrintGuarded(const std::string& report, HWND owner) {
    // The dialog would wait for the loader lock forever.
    if (LoaderLockHeld()) {
        MessageBeep(0);
        return false;
    }
    HDC dc = AskPrinter(owner);
    if (!dc) return false;
    bool printed = false;
    HFONT font = nullptr, previous = nullptr;
    System::TryFinally(
        [&] {
            font = CreateFontA(-(GetDeviceCaps(dc, LOGPIXELSY) * 8 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH, "Courier New");
            // Without the font the printer's own font prints the report.
            if (font) previous = (HFONT)SelectObject(dc, font);
            printed = PrintDocument(dc, report);
        },
        [&] {
            if (previous) SelectObject(dc, previous);
            if (font) DeleteObject(font);
            DeleteDC(dc);
        });
    return printed;
}

}  // namespace

bool PrintBugReport(const std::string& report, HWND owner) {
    bool printed = false;
    System::TryExcept([&] { printed = PrintGuarded(report, owner); }, [&](System::TObject*) { printed = false; });
    return printed;
}
