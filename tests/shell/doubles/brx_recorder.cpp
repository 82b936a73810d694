// A recording double of _brx.bpl for end-to-end tests of the shell. It
// stands beside a test copy of Orq.exe in place of the real package, which
// lies there renamed _brxreal.dll; every export but those below is forwarded
// to it (see make_forwarding_def.py). Those it implements note one line each
// in the file that ORQ_DOUBLE_LOG names, then do the real package's work:
//   LoadBPL <name> title=<Application.Title> help=<Application.HelpFile>
//   final title=<Application.Title> help=<Application.HelpFile>   (Dranvel's finalisation)
//   init <unit>   (the initialisation of Dranvel and of each support unit)
//   raise at start   (Dranvel's initialisation, when ORQ_DOUBLE_RAISE_AT_START
//                     is set: it raises instead, a unit failing at start-up)
#include <windows.h>
#include <string>
#include "Dranvel.h"
#include "Forms.h"
#include "Sysutils.h"

namespace {
const char realName[] = "_brxreal.dll";

void Note(const std::string& line) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("ORQ_DOUBLE_LOG", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\r\n";
    DWORD written;
    WriteFile(f, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(f);
}

std::string Application() {
    Forms::TApplication* app = Forms_Application;
    if (!app) return "title=<none> help=<none>";
    return "title=" + app->Title + " help=" + app->HelpFile;
}

template <class F> F Real(const char* name) {
    HMODULE real = GetModuleHandleA(realName);
    return real ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(real, name))) : nullptr;
}
}  // namespace

// An initialisation noted, then the real one.
#define ORQ_NOTED_INIT(unit)                                                   \
    void unit##_Initialization() {                                             \
        Note("init " #unit);                                                   \
        if (auto real = Real<void (*)()>(#unit "_Initialization")) real();     \
    }

extern "C" {
void Dranvel_Initialization() {
    Note("init Dranvel");
    char flag[8];
    if (GetEnvironmentVariableA("ORQ_DOUBLE_RAISE_AT_START", flag, sizeof flag)) {
        Note("raise at start");
        Sysutils::RaiseNew<Sysutils::Exception>("Falha proposital ao iniciar a unidade Dranvel.");
    }
    if (auto real = Real<void (*)()>("Dranvel_Initialization")) real();
}
ORQ_NOTED_INIT(verUduzore)
ORQ_NOTED_INIT(vuzAzore)
ORQ_NOTED_INIT(durOvivaVavez)
ORQ_NOTED_INIT(dadAdoVuz)
ORQ_NOTED_INIT(zivOzedo)
ORQ_NOTED_INIT(dozEduva)
ORQ_NOTED_INIT(dirAvaZuru)
ORQ_NOTED_INIT(rurUzi)

void Dranvel_LoadBPL(const std::string& name) {
    Note("LoadBPL " + name + " " + Application());
    if (auto real = Real<void (*)(const std::string&)>("Dranvel_LoadBPL")) real(name);
}

void Dranvel_Finalization() {
    Note("final " + Application());
    if (auto real = Real<void (*)()>("Dranvel_Finalization")) real();
}
}
