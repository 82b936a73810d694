// The settings this program ships with. The linker takes this file only when
// the program defines no CrashReportSettings of its own.
#include "settings/CrashReportSettings.h"
#include "settings/SmtpPassword.h"  // generated at configure time

constexpr TCrashReportSettings kShippedSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.smtpServer = ORQ_SMTP_SERVER;
    s.smtpAccount = ORQ_SMTP_ACCOUNT;
    s.smtpPassword = ORQ_SMTP_PASSWORD_ENCIPHERED;  // deciphered in place at installation
    return s;
}();
TCrashReportSettings CrashReportSettings = kShippedSettings;
