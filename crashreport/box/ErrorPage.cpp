// The HTML error page of a CGI program: the message on top, a button that
// goes back in the browser's history, one that reveals the report, and the
// report in a read-only text area that fills the rest of the window.
#include <string>

#include "box/Presentation.h"
#include "process/CrashHelpers.h"
#include "settings/CrashReportSettings.h"
#include "support/verUduzore.h"

namespace {

// Text as it must stand in HTML: the markup characters as their entities.
std::string EscapeHtml(const std::string& text) {
    std::string r;
    r.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '"': r += "&quot;"; break;
        default: r += c;
        }
    }
    return r;
}

}  // namespace

// The page says what its bytes are: the texts are Portuguese, code page 1252.
const char* const CgiContentTypeHeader = "Content-Type: text/html; charset=windows-1252\r\n\r\n";

std::string BuildErrorPage(System::TObject* exceptObject, const std::string& report) {
    const TCrashReportSettings& s = CrashReportSettings;
    std::string message = s.boxMessage.Text();
    verUduzore::ReplaceText(message, PlaceholderExceptMsg, EscapeHtml(GetExceptMessage(exceptObject)), false);
    verUduzore::ReplaceText(message, PlaceholderLineFeed, "\r\n", false);
    std::string continueCaption = s.continueCaption.Empty() ? "continue application" : s.continueCaption.Text();
    bool revealButton = !s.showReportAtStart && !s.showCaption.Empty();

    std::string page;
    page.reserve(report.size() + report.size() / 8 + 2048);
    page += "<html><head></head><body>\r\n<table border=\"0\" width=\"100%\" height=\"100%\">\r\n"
            "<tr><td colspan=4 style=\"height:2pt;\"></td></tr>\r\n"
            "<tr><td colspan=4 valign=\"top\" style=\"height:26pt;\">"
            "<p style=\"font-family:'MS Sans Serif';font-size:13pt;\">&nbsp;";
    page += message;
    page += "</p></td></tr>";
    page += "\r\n";
    page += "<tr><td><button onClick=\"history.back();\" style=\"height:19.5pt;\">&nbsp;";
    page += EscapeHtml(continueCaption);
    page += "&nbsp;</button></td>";
    page += "\r\n";
    page += "<td><p>&nbsp;&nbsp;</p></td>";
    page += "\r\n";
    page += "<td>";
    if (revealButton) {
        page += "<button onClick=\"document.getElementById('bugReport').style.visibility='visible';"
                "this.style.visibility='hidden';\" style=\"height:19.5pt;\">&nbsp;";
        page += EscapeHtml(s.showCaption.Text());
        page += "&nbsp;</button>";
    } else {
        page += "&nbsp;";
    }
    page += "</td>";
    page += "\r\n";
    page += "<td width=\"100%\"></td></tr>";
    page += "\r\n";
    page += "<tr><td colspan=4 style=\"height:8pt;\"></td></tr>";
    page += "\r\n";
    page += "<tr><td colspan=4 height=\"100%\">";
    page += "\r\n";
    page += "<textarea id=\"bugReport\" readonly style=\"width:100%;height:100%;";
    if (!s.showReportAtStart) page += "visibility:hidden;";
    page += "\">";
    page += "\r\n";
    page += EscapeHtml(report);
    page += "</textarea></td></tr></table></body></html>";
    return page;
}
