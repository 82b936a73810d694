// Showing a composed report to whoever is there to see it: the exception box,
// the console, or the error page of a CGI program.
#pragma once
#include <string>

namespace System { struct TObject; }

// Returns when the box is gone (its action carried out) or at once after
// console output. Never raises.
void PresentException(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                      const std::string& screenshot, bool canContinue);
