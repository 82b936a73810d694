// Showing a composed report: on the console of a console program, as the
// HTML error page of a CGI program, or in the exception box.
#include "box/Presentation.h"

#include "System.h"

#include "box/ExceptionBox.h"
#include "process/CrashHelpers.h"
#include "process/CrashNotes.h"
#include "settings/CrashReportSettings.h"
#include "support/verUduzore.h"

namespace {

__attribute__((noinline)) void WriteToConsole(bool frozen, System::TObject* exceptObject, const std::string& report) {
    const TCrashReportSettings& s = CrashReportSettings;
    if (s.hooks.cgiExceptionRoutine == 0) {
        std::string text = frozen ? s.frozenMessage.Text() : s.boxMessage.Text();
        verUduzore::ReplaceText(text, PlaceholderExceptMsg, GetExceptMessage(exceptObject), false);
        verUduzore::ReplaceText(text, PlaceholderLineFeed, "\r\n", false);
        System_WriteText(text + "\r\n");
        if (s.showReportAtStart || !s.showCaption.Empty()) System_WriteText("\r\n" + report + "\r\n");
    } else {
        TWebPageBuilder builder = s.webPageBuilder ? (TWebPageBuilder)s.webPageBuilder : &BuildErrorPage;
        System_WriteText(CgiContentTypeHeader);
        System_WriteText(builder(exceptObject, report) + "\r\n");
    }
}

__attribute__((noinline)) void ShowBox(bool frozen, System::TObject* exceptObject, void* exceptAddr,
                                       const std::string& report, const std::string& screenshot, bool canContinue) {
    TExceptionBox* box = new TExceptionBox(frozen, exceptObject, exceptAddr, report, screenshot, canContinue);
    System::TryFinally(
        [&] {
            if (box->Open()) box->RunMessageLoop();
        },
        [&] {
            // The window goes before the box it calls into.
            if (box->Window && IsWindow(box->Window)) DestroyWindow(box->Window);
            delete box;
        });
}

}  // namespace

void PresentException(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                      const std::string& screenshot, bool canContinue) {
    // A failed write to the console (closed output, a full disk) raises in the
    // run-time library; nothing of it may leave here.
    System::TryExcept(
        [&] {
            if (CrashReportSettings.consoleOutput && System_IsConsole) WriteToConsole(frozen, exceptObject, report);
            else ShowBox(frozen, exceptObject, exceptAddr, report, screenshot, canContinue);
        },
        [](System::TObject*) { NoteSwallowedFault(npPresentation); });
}
