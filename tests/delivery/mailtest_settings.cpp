// The mail test program's own settings record: every channel off, so that each
// test switches on only what it means to try (mailtest.cpp).
#include "settings/CrashReportSettings.h"

constexpr TCrashReportSettings kMailTestSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.mailAddress = "suporte@orq.example";
    s.mailViaDirectSmtp = Off;
    s.mailViaSmtpServer = Off;
    s.mailViaMapi = Off;
    s.mailViaClient = Off;
    s.mailCaption = "Enviar relat\xf3rio";
    s.mailFailureText = "O envio da mensagem falhou.%lf%Tente outra vez.";
    s.reportFileName = "%APPNAME%.log";
    return s;
}();
TCrashReportSettings CrashReportSettings = kMailTestSettings;
