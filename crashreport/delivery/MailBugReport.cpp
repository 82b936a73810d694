// Mailing one report: sender, subject and attachments from the settings, the
// four channels in order, the result box and the clean-up.
#include "delivery/MailBugReport.h"

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/CrashNotes.h"
#include "delivery/MailChannels.h"
#include "delivery/MailTexts.h"
#include "delivery/ReportFileName.h"
#include "delivery/SmtpClient.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"

namespace {

// Sends one crash report by trying the enabled channels in turn: direct SMTP, the configured SMTP
// server, Simple MAPI, then the registered mail program. MailBugReport refuses to work under the
// loader lock and turns an exception into NotSent; MailGuarded does the rest, taking sender,
// subject and box texts from the settings. Attachments travel as one '|'-separated string, which
// the final deletion splits again. A channel runs only while nothing before it has delivered or
// been cancelled.
const TCrashReportSettings& S() { return CrashReportSettings; }

// Only the last extension is cut: "tool.v2.exe" gives "tool.v2".
std::string ApplicationName() {
    std::string app = ExtractFileNameStr(GetModuleFileNameStr(nullptr));
    size_t dot = app.rfind('.');
    if (dot != std::string::npos) app.erase(dot);
    return app;
}

// "rezEzudar <first recipient>", or "" without recipients.
std::string MailSender() {
    std::string list = S().mailAddress.Text();
    if (list.empty()) return std::string();
    FormatAddressList(list);
    return "rezEzudar " + BracketAddress(verUduzore::SubStr(list, 1, ','), false);
}

// The report file with its full name when it exists, else "".
std::string ReportAttachment() {
    std::string name = GetBugReportFileName();
    // A leading backslash or a drive colon counts as absolute; other names are resolved against
    // the program's folder, not the current directory.
    bool absolute = name.size() >= 3 && (name[0] == '\\' || name[1] == ':');
    if (!absolute) name = ExtractFilePathStr(GetModuleFileNameStr(nullptr)) + name;
    return GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : name;
}

// The screenshot written to "screenShot.png" in the temporary folder; "" when
// it could not be written whole.
std::string ScreenshotAttachment(const std::string& screenshot) {
    if (screenshot.empty()) return std::string();
    char temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(MAX_PATH, temp);
    // A result above MAX_PATH is the size needed, and temp was not filled.
    if (n == 0 || n > MAX_PATH) return std::string();
    std::string dir(temp, n);
    if (dir.back() != '\\') dir += '\\';
    CreateDirectoryA(dir.c_str(), nullptr);
    std::string path = dir + "screenShot.png";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    DWORD written = 0;
    bool ok = WriteFile(file, screenshot.data(), (DWORD)screenshot.size(), &written, nullptr) &&
              written == screenshot.size();
    // The file was opened without sharing, so it must be closed before a channel can read it.
    CloseHandle(file);
    return ok ? path : std::string();
}

void ResultBox(HWND owner, bool success) {
    std::string text = success ? S().mailSuccessText.Text() : S().mailFailureText.Text();
    verUduzore::ReplaceText(text, PlaceholderLineFeed, "\r\n", false);
    MessageBoxA(owner, text.c_str(), S().mailCaption.Text().c_str(),
                MB_OK | (success ? MB_ICONINFORMATION : MB_ICONERROR));
}

MailOutcome MailGuarded(const std::string& report, const std::string& screenshot, HWND owner, bool silent) {
    const std::string recipients = S().mailAddress.Text();
    const std::string sender = MailSender();
    std::string subject = S().mailSubject.Text();
    verUduzore::ReplaceText(subject, PlaceholderAppName, ApplicationName(), false);

    std::string attachments = S().attachReport ? ReportAttachment() : std::string();
    std::string shot = ScreenshotAttachment(screenshot);
    if (!shot.empty()) attachments += (attachments.empty() ? "" : "|") + shot;

    bool delivered = false;
    // The connection check stands last, so wininet is loaded only when the channel is otherwise
    // usable.
    if (!recipients.empty() && S().mailViaDirectSmtp && IsInternetConnected())
        delivered = SendSmtpMail(sender, recipients, subject, report, attachments, "", "", "", 25);
    if (!delivered && !recipients.empty() && S().mailViaSmtpServer && !S().smtpServer.Empty() &&
        IsInternetConnected())
        delivered = SendSmtpMail(sender, recipients, subject, report, attachments, S().smtpServer.Text(),
                                 S().smtpAccount.Text(), S().smtpPassword.Text(), (uint32_t)S().smtpPort);

    MailOutcome outcome = NotSent;
    if (delivered) {
        outcome = Sent;
        if (!silent) ResultBox(owner, true);
    } else {
        // Unlike SMTP, MAPI is tried without recipients too. Cancelled matches neither NotSent
        // test below, so neither the mail program nor the failure box follows it.
        if (S().mailViaMapi) outcome = SendMapiMail(recipients, subject, report, attachments, owner, silent);
        if (outcome == NotSent && S().mailViaClient && !silent) {
            // A mailto URL carries no attachments.
            attachments.clear();
            // A topmost owner would cover the mail program's window.
            if (owner) SetWindowPos(owner, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            // Sent here means only that the program was started.
            outcome = OpenMailClient(recipients, subject, report) ? Sent : NotSent;
        }
        if (outcome == NotSent && !silent) ResultBox(owner, false);
    }

    // The mailto branch has emptied attachments, so files that its mail could not carry are kept.
    if (outcome == Sent && !attachments.empty() && S().deleteAttachmentAfterMail) {
        // Every attached file: the report file and the screenshot.
        int n = verUduzore::SubStrCount(attachments, '|');
        for (int i = 1; i <= n; ++i) {
            std::string path = verUduzore::SubStr(attachments, i, '|');
            // DeleteFileA fails on a read-only file, so the attributes are cleared first.
            SetFileAttributesA(path.c_str(), 0);
            DeleteFileA(path.c_str());
        }
    }
    return outcome;
}

}  // namespace

MailOutcome MailBugReport(const std::string& report, const std::string& screenshot, HWND owner, bool silent) {
    // The channels load libraries and the boxes pump messages: neither may
    // happen while this thread holds the loader lock.
    if (LoaderLockHeld()) {
        AddCrashNote(cnMailNotSent, silent ? 1 : 0, 1);
        return NotSent;
    }
    MailOutcome outcome = NotSent;
    System::TryExcept([&] { outcome = MailGuarded(report, screenshot, owner, silent); },
                      [&](System::TObject*) {
                          NoteSwallowedFault(npMail);
                          outcome = NotSent;
                      });
    if (outcome == NotSent) AddCrashNote(cnMailNotSent, silent ? 1 : 0);
    return outcome;
}
