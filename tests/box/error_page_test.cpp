// The HTML error page: the golden page of the default settings, put together
// here from its 26 pieces, and a table of cases around it.
#include <gtest/gtest.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "box/Presentation.h"
#include "settings/CrashReportSettings.h"

// Tests BuildErrorPage by comparing its complete output, byte for byte, with a page that Golden
// joins from literal pieces. The inputs are the global settings record defined here, an optional
// exception object and the report text. One test runs with the default settings; the other walks a
// table whose rows override a few settings and give the escaped pieces expected back. Golden
// escapes nothing itself, so the callers hand it text in its final form.
TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

// The opening of the button only: the caller appends the caption and "&nbsp;</button>". Its script
// finds the textarea by the id bugReport, so that id must stay the same in Golden. One click shows
// the report and hides the button.
const char* const kRevealButton =
    "<button onClick=\"document.getElementById('bugReport').style.visibility='visible';this.style.visibility='hidden';\" "
    "style=\"height:19.5pt;\">&nbsp;";

// The page from its pieces; message, captions and report already as they
// must stand in it.
std::string Golden(const std::string& message, const std::string& continueCaption, const std::string& showPiece,
                   bool hidden, const std::string& report) {
    // The count is spelled out, so one initialiser too many does not compile, but one too few
    // would leave an empty string at the end and shift nothing visibly. Line breaks are pieces of
    // their own because the comparison is exact, CR and LF included.
    const std::string pieces[26] = {
        "<html><head></head><body>\r\n<table border=\"0\" width=\"100%\" height=\"100%\">\r\n<tr><td colspan=4 "
        "style=\"height:2pt;\"></td></tr>\r\n<tr><td colspan=4 valign=\"top\" style=\"height:26pt;\"><p "
        "style=\"font-family:'MS Sans Serif';font-size:13pt;\">&nbsp;",
        message,
        "</p></td></tr>",
        "\r\n",
        "<tr><td><button onClick=\"history.back();\" style=\"height:19.5pt;\">&nbsp;",
        continueCaption,
        "&nbsp;</button></td>",
        "\r\n",
        "<td><p>&nbsp;&nbsp;</p></td>",
        "\r\n",
        "<td>",
        showPiece,
        "</td>",
        "\r\n",
        "<td width=\"100%\"></td></tr>",
        "\r\n",
        "<tr><td colspan=4 style=\"height:8pt;\"></td></tr>",
        "\r\n",
        "<tr><td colspan=4 height=\"100%\">",
        "\r\n",
        "<textarea id=\"bugReport\" readonly style=\"width:100%;height:100%;",
        hidden ? "visibility:hidden;" : "",
        "\">",
        "\r\n",
        report,
        "</textarea></td></tr></table></body></html>",
    };
    std::string page;
    for (const std::string& p : pieces) page += p;
    return page;
}

struct Page : ::testing::Test {
    void SetUp() override { CrashReportSettings = DefaultCrashReportSettings(); }
    // Cases frees its own objects and leaves e null, so this relies on Free accepting a null
    // pointer.
    void TearDown() override { System::Free(e); }
    // Creates the exception object without throwing it. The pointer is kept for TearDown to free;
    // a second call in the same test would overwrite it and lose the first object.
    System::TObject* Raise(const std::string& message) { return e = System::Create<Sysutils::Exception>(message); }
    System::TObject* e = nullptr;
};

TEST_F(Page, DefaultSettingsGivePageOfTheTable) {
    // The accented letters are single bytes written as hex escapes. They must come out unchanged,
    // not as HTML entities.
    std::string page = BuildErrorPage(Raise("Divis\xe3o por zero"), "linha 1\r\nlinha 2\r\n");
    EXPECT_EQ(page, Golden("Divis\xe3o por zero", "Continuar aplica\xe7\xe3o",
                           std::string(kRevealButton) + "Mostrar relat\xf3rio de erros&nbsp;</button>", true,
                           "linha 1\r\nlinha 2\r\n"));
}

TEST_F(Page, Cases) {
    struct Case {
        const char* label;
        const char* boxMessage;
        const char* exceptMessage;  // nullptr: no exception object
        const char* continueCaption;
        const char* showCaption;
        bool atStart;
        const char* report;
        // expected
        const char* message;
        const char* continuePiece;
        // The show piece differs from the other expected texts: the reveal button is long and is
        // rebuilt from showCaption in the loop, so rows spell out only the "&nbsp;" that replaces
        // it.
        const char* showPiece;  // nullptr: the reveal button with showCaption
        bool hidden;
        const char* reportPiece;
    };
    // Escaping must happen exactly once and without recognising existing entities: "&amp;" in the
    // message becomes "&amp;amp;". The placeholder row also shows that case does not matter and
    // that %LF% becomes a plain CR LF, not a tag.
    const Case cases[] = {
        {"markup in message and report", "%exceptMsg%", "a < b & \"c\" > d", "Continuar", "Mostrar", false,
         "<script>alert(1)</script> & \"x\"\r\n", "a &lt; b &amp; &quot;c&quot; &gt; d", "Continuar", nullptr, true,
         "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;\r\n"},
        {"entities stay text", "%exceptMsg%", "&amp;", "Continuar", "Mostrar", false, "&lt;", "&amp;amp;",
         "Continuar", nullptr, true, "&amp;lt;"},
        {"empty continue caption", "%exceptMsg%", "m", "", "Mostrar", false, "r", "m", "continue application",
         nullptr, true, "r"},
        {"report shown at start: no reveal button", "%exceptMsg%", "m", "Continuar", "Mostrar", true, "r", "m",
         "Continuar", "&nbsp;", false, "r"},
        {"no show caption: no reveal button, still hidden", "%exceptMsg%", "m", "Continuar", "", false, "r", "m",
         "Continuar", "&nbsp;", true, "r"},
        {"captions escaped", "%exceptMsg%", "m", "<b>Voltar</b>", "Ver \"tudo\" & mais", false, "r", "m",
         "&lt;b&gt;Voltar&lt;/b&gt;", nullptr, true, "r"},
        {"message text around the placeholder, line break", "Erro:%LF%%EXCEPTMSG% (%lf%)", "falhou", "C", "M", false,
         "r", "Erro:\r\nfalhou (\r\n)", "C", nullptr, true, "r"},
        {"no exception object", "%exceptMsg%", nullptr, "C", "M", false, "", "Unknown", "C", nullptr, true, ""},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the test, not once per row, so the record is reset here to keep one
        // row's settings out of the next.
        CrashReportSettings = DefaultCrashReportSettings();
        CrashReportSettings.boxMessage.Assign(std::string(c.boxMessage));
        CrashReportSettings.continueCaption.Assign(std::string(c.continueCaption));
        CrashReportSettings.showCaption.Assign(std::string(c.showCaption));
        CrashReportSettings.showReportAtStart = c.atStart;
        // A frozen report has no say here: the page always takes boxMessage.
        CrashReportSettings.frozenMessage = "nunca";
        System::TObject* obj = c.exceptMessage ? System::Create<Sysutils::Exception>(std::string(c.exceptMessage)) : nullptr;
        std::string page = BuildErrorPage(obj, c.report);
        // The page is already a separate string, so the exception object can go before the
        // comparison.
        System::Free(obj);
        std::string show = c.showPiece ? std::string(c.showPiece)
                                       : std::string(kRevealButton) + [&] {
                                             // Escapes & and ", the special characters that occur
                                             // in the show captions of the table; < and > pass
                                             // through as they are. For example, Ver "tudo" & mais
                                             // becomes Ver &quot;tudo&quot; &amp; mais.
                                             std::string t;
                                             for (const char* p = c.showCaption; *p; ++p) {
                                                 if (*p == '&') t += "&amp;";
                                                 else if (*p == '"') t += "&quot;";
                                                 else t += *p;
                                             }
                                             return t;
                                         }() + "&nbsp;</button>";
        EXPECT_EQ(page, Golden(c.message, c.continuePiece, show, c.hidden, c.reportPiece)) << c.label;
    }
}

}  // namespace
