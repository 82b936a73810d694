// Mailing the report: the one entry into every mail channel.
#pragma once
#include <windows.h>
#include <string>

#include "delivery/MailOutcome.h"

// Tries the configured channels in order and stops at the first that delivers.
// Never raises.
MailOutcome MailBugReport(const std::string& report, const std::string& screenshot, HWND owner, bool silent);
