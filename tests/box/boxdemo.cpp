// Shows the exception box for a fixed report with the settings that its
// arguments choose (each argument changes the settings in turn), then notes
// "returned" in the log (ORQ_BOX_LOG) and ends with exit code 0. Close and
// restart end it with 1 and 2 (the stand-ins of standins.cpp).
// "reportsize=N" makes the report N bytes long (numbered trace lines and a last
// line "fim do relat\xf3rio").
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "box/Presentation.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

void NoteBoxCall(const std::string& line);

namespace {

// For screenshots in a desktop of its own, where no helper reaches the box:
// after a pause, the show button is clicked or the box is asked to close.
struct TLater { DWORD Delay; bool Expand; };

DWORD WINAPI ActLater(void* parameter) {
    TLater* later = (TLater*)parameter;
    Sleep(later->Delay);
    HWND box = nullptr;
    DWORD pid = 0;
    while ((box = FindWindowExA(nullptr, box, "rezEzudarWndClass", nullptr)) != nullptr) {
        GetWindowThreadProcessId(box, &pid);
        if (pid == GetCurrentProcessId()) break;
    }
    if (!box) return 1;
    if (!later->Expand) {
        PostMessageA(box, WM_CLOSE, 0, 0);
        return 0;
    }
    for (HWND b = nullptr; (b = FindWindowExA(box, b, "Button", nullptr)) != nullptr;)
        if (GetWindowLongA(b, GWL_USERDATA) == caShow) PostMessageA(b, BM_CLICK, 0, 0);
    return 0;
}

void Later(DWORD delay, bool expand) {
    TLater* later = new TLater{delay, expand};
    CloseHandle(CreateThread(nullptr, 0, ActLater, later, 0, nullptr));
}

std::string FixedReport() {
    std::string r = "date/time         : 2026-12-18, 20:15:00, 123ms\r\n"
                    "computer name     : TESTE\r\n"
                    "exception class   : Exception\r\n"
                    "exception message : Falha de teste: divis\xe3o por zero.\r\n"
                    "\r\n"
                    "main thread ($2a):\r\n";
    for (int i = 0; i < 40; ++i) {
        char line[96];
        wsprintfA(line, "%08x  Orq.exe   Unidade%02d.pas  %4d  +%d Rotina%02d\r\n", 0x401000 + i * 0x40, i, 100 + i, i % 7, i);
        r += line;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    TCrashReportSettings& s = CrashReportSettings;
    std::string message = "Falha de teste: divis\xe3o por zero";
    bool frozen = false, canContinue = true, quit = false;
    size_t reportSize = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "cantcontinue") canContinue = false;
        else if (a == "frozen") frozen = true;
        else if (a == "column") {
            s.mailCaption = "Enviar relat\xf3rio";
            s.saveCaption = "Salvar relat\xf3rio";
            s.printCaption = "Imprimir relat\xf3rio";
        } else if (a == "row") {
            s.showCaption = "";
            s.continueCaption = "";
            s.restartCaption = "";
            message = "Erro";
        } else if (a == "atstart") s.showReportAtStart = true;
        else if (a == "autoclose") s.autoClose = 1;
        else if (a == "autorestart") s.autoRestart = 1;
        else if (a == "autocontinue") s.autoContinue = true;
        else if (a.compare(0, 8, "seconds=") == 0) s.autoButtonSeconds = atoi(a.c_str() + 8);
        else if (a == "save") s.saveCaption = "Salvar relat\xf3rio";
        else if (a == "print") s.printCaption = "Imprimir relat\xf3rio";
        else if (a == "mail") s.mailCaption = "Enviar relat\xf3rio";
        else if (a == "short") message = "Erro";
        else if (a == "amp") message = "Dados & resultados <inv\xe1lidos>";
        else if (a == "longmsg") {
            message = "Uma mensagem longa que n\xe3o cabe numa linha s\xf3 da caixa de erro e por isso tem de "
                      "ser quebrada em v\xe1rias linhas pela medida do texto";
        } else if (a == "caption30") s.closeCaption = "Fechar esta aplica\xe7\xe3o agora!!!";  // 30 characters
        else if (a == "plain") s.buttonGlyphs = false;
        else if (a == "clipboard") s.copyToClipboard = true;
        else if (a.compare(0, 6, "focus=") == 0) s.focusButton = atoi(a.c_str() + 6);
        else if (a == "noaction") {
            s.continueCaption = "";
            s.restartCaption = "";
        } else if (a == "lf") s.boxMessage = "Aten\xe7\xe3o:%lf%%EXCEPTMSG%";
        else if (a == "quit") quit = true;
        else if (a.compare(0, 7, "expand=") == 0) Later(atoi(a.c_str() + 7), true);
        else if (a.compare(0, 11, "closeafter=") == 0) Later(atoi(a.c_str() + 11), false);
        else if (a.compare(0, 11, "reportsize=") == 0) reportSize = strtoul(a.c_str() + 11, nullptr, 10);
    }
    std::string report = FixedReport();
    // A long report: numbered trace lines up to the size asked for, then a last line.
    for (unsigned n = 0; report.size() < reportSize; ++n) {
        char line[96];
        wsprintfA(line, "%08x  ORQ00110.bpl   Diagnostico.cpp  %4u  +0x%x Linha%06u\r\n", 0x65300000 + n * 16, n % 9000,
                  n % 16, n);
        report += line;
    }
    if (reportSize) report += "fim do relat\xf3rio";
    System::TObject* e = System::Create<Sysutils::Exception>(message);
    // The thread's queue ends while the box is up: the box goes, and the quit
    // message is left for the thread's own loop.
    if (quit) PostQuitMessage(3);
    PresentException(frozen, e, (void*)0x401234, report, "", canContinue);
    System::Free(e);
    MSG msg;
    if (quit && PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        char b[32];
        wsprintfA(b, "quit %d", (int)msg.wParam);
        NoteBoxCall(b);
    }
    if (quit && FindWindowA("rezEzudarWndClass", nullptr)) NoteBoxCall("box still there");
    NoteBoxCall("returned");
    return 0;
}
