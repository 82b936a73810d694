// The delivery channels that go through software of the user's machine, and
// the network check before the SMTP channels. Called by MailBugReport.
#pragma once
#include <windows.h>
#include <string>

#include "delivery/MailOutcome.h"

// Hands the mail to Simple MAPI (mapi32.dll, never freed once loaded):
// recipients separated by ',' or ';' (MAPI resolves each name), attachments
// full paths separated by '|'. A silent call with recipients asks MAPI to
// send without a dialog; otherwise the compose dialog shows, owned by owner.
// The threads frozen for the current exception run during the call, and a
// topmost owner leaves the topmost band only for it. NotSent when the loader
// lock is held (nothing is loaded then) or MAPI fails, Cancelled when the
// user closed the dialog. Never raises.
MailOutcome SendMapiMail(const std::string& recipients, const std::string& subject, const std::string& body,
                         const std::string& attachments, HWND owner, bool silent);

// The mailto URL of a mail: "mailto:" + the bare addresses + "?subject=" +
// subject + "&body=" + body, each escaped with MailtoEscapeSet.
std::string MailtoUrl(const std::string& recipients, const std::string& subject, const std::string& body);

// Cuts a command line longer than 32766 characters to at most that many
// without cutting a "%XX" escape in half.
std::string CutCommandLine(const std::string& command);

// Starts the program registered for "mailto:" (HKEY_CLASSES_ROOT) with the
// mail's URL in place of "%1", or appended. True when it was started (nobody
// waits for it). Never raises.
bool OpenMailClient(const std::string& recipients, const std::string& subject, const std::string& body);

// Asks wininet.dll, loaded for the question and freed after it, whether the
// machine is connected; false when it cannot be asked.
bool IsInternetConnected();
