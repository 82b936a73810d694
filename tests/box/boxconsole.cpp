// A console program that presents a fixed report the way its arguments say:
//   (none)     console output with the default settings
//   noshow     showCaption empty: the message only
//   atstart    showReportAtStart on
//   frozen     a hang report
//   off        consoleOutput off: the exception box
//   cgi        a CGI program (its exception routine set): the HTML page
//   closedout  standard output closed before presenting
// Notes "returned" in the log (ORQ_BOX_LOG) afterwards and ends with 0.
#include <windows.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "box/Presentation.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

void NoteBoxCall(const std::string& line);

// The CGI program's own exception routine (only its address counts here).
extern "C" void CgiExceptionRoutine() {}

int main(int argc, char** argv) {
    TCrashReportSettings& s = CrashReportSettings;
    s.frozenMessage = "A aplica\xe7\xe3o parece congelada.";
    bool frozen = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "noshow") s.showCaption = "";
        else if (a == "atstart") s.showReportAtStart = true;
        else if (a == "frozen") frozen = true;
        else if (a == "off") s.consoleOutput = false;
        else if (a == "cgi") s.hooks.cgiExceptionRoutine = (TSettingAddress)(UINT_PTR)&CgiExceptionRoutine;
        else if (a == "closedout") CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        else if (a == "message") s.boxMessage = "Erro: %exceptMsg%%LF%Tente de novo.";
    }
    const std::string report = "Relat\xf3rio <b>de</b> erros & \"aspas\" 'simples' &amp; \xe7\xe3\xe9\r\n"
                               "\tlinha 2: a<b && c>d\r\n"
                               "\r\n"
                               "linha 4 \x80 \xa9 \xff\r\n";
    System::TObject* e = System::Create<Sysutils::Exception>(std::string("Valor <inv\xe1lido> & \"errado\""));
    PresentException(frozen, e, (void*)0x401234, report, "", true);
    System::Free(e);
    NoteBoxCall("returned");
    return 0;
}
