// Showing a composed report to whoever is there to see it: the exception box,
// the console, or the error page of a CGI program.
#pragma once
#include <string>

namespace System { struct TObject; }

// Returns when the box is gone (its action carried out) or at once after
// console output. Never raises.
void PresentException(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                      const std::string& screenshot, bool canContinue);

// Builds the HTML error page of a CGI program: the message (boxMessage with
// the exception's message), a button that goes back in the browser's
// history, one that reveals the report (when it starts hidden and a show
// caption exists) and the report in a read-only text area. Message, report
// and captions are escaped (&, <, >, "). exceptObject may be nil. Never
// raises.
std::string BuildErrorPage(System::TObject* exceptObject, const std::string& report);
// The type of CrashReportSettings.webPageBuilder (nil there stands for
// BuildErrorPage).
typedef std::string (*TWebPageBuilder)(System::TObject* exceptObject, const std::string& report);
// The first line of the CGI response, with its blank line.
extern const char* const CgiContentTypeHeader;
