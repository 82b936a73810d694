// Unit Geral: the framework's start-up for a module.
#include "Geral.h"
#include "Dranvel.h"
#include "Forms.h"
#include "Loadlib.h"

namespace {
int initCount;

struct TModulo {
    int Numero;
    const char* Codigo;
    const char* Nome;
    const char* Pacote;
    const TItemMenu* Menu;
    int MenuCount;
};

// The menu definition of module 22. Level 0 entries are the menu bar's
// pop-ups; screen entries name the package and the code of their screen.
const TItemMenu menuOrq[] = {
    {"ORQ01", "&Orquelia", "", tmSubmenu, 0, 0, -1, 0, 1},
    {"ORQ00111", "&Painel do m\xf3" "dulo", "ORQ00110", tmTela, 0, 1, 0, 1, 1},
    {"ORQ0102", "-", "", tmSeparador, 0, 1, -1, 2, 1},
    {"ORQ0103", "Sai&r", "", tmSair, 0, 1, -1, 3, 1},
    {"ORQ02", "&Diagn\xf3stico", "", tmSubmenu, 0, 0, -1, 4, 2},
    {"ORQ00112", "&Falhas do programa", "ORQ00110", tmTela, 0, 1, 1, 5, 2},
    {"ORQ03", "A&juda", "", tmSubmenu, 0, 0, -1, 6, 3},
    {"ORQ0301", "&Sobre o Nimbo3x", "", tmSobre, 0, 1, -1, 7, 3},
};
const TModulo modulos[] = {
    {moORQ, "ORQ", "Orquelia", "ORQ00110", menuOrq, sizeof menuOrq / sizeof menuOrq[0]},
};

struct TAmbiente {
    const TModulo* Modulo = nullptr;
    std::string Usuario;
    std::string Pasta;
    std::vector<TItemMenu> Menu;
};
TAmbiente* ambiente;

std::string UsuarioWindows() {
    char name[256];
    DWORD n = sizeof name;
    if (!GetUserNameA(name, &n) || n == 0) return std::string();
    return std::string(name, n - 1);   // n counts the terminating zero
}

// Tells the user why the module does not start, and asks the application to stop.
void RecusarInicio(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), "Nimbo3x", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    Forms::Application->Terminate();
}
}  // namespace

extern "C" {
void Geral_Initialization() {
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        Loadlib_Initialization();
        Dranvel_Initialization();
        ambiente = new TAmbiente;
    }
}
void Geral_Finalization() {
    if (--initCount == 0) {
        delete ambiente;
        ambiente = nullptr;
    }
}

void Geral_IniProcessamento(TModulos modulo) {
    const TModulo* m = nullptr;
    for (const TModulo& x : modulos)
        if (x.Numero == modulo) m = &x;
    if (!m) {
        RecusarInicio("O m\xf3" "dulo " + std::to_string((int)modulo) + " n\xe3o faz parte desta instala\xe7\xe3o.");
        return;
    }
    ambiente->Modulo = m;
    ambiente->Usuario = UsuarioWindows();
    ambiente->Pasta = Loadlib_PastaSistema();
    ambiente->Menu.assign(m->Menu, m->Menu + m->MenuCount);

    if (!Loadlib_PacoteExiste(m->Pacote)) {
        RecusarInicio(std::string("O m\xf3" "dulo ") + m->Nome + " n\xe3o pode ser iniciado: o pacote " + m->Pacote +
                      ".bpl n\xe3o foi encontrado na pasta " + ambiente->Pasta + ".");
        return;
    }
    // A package that the system cannot load (damaged, or missing what it
    // needs) stops the start-up with a message; any other exception comes
    // from the package's own code and is reported as the fault it is.
    System::TryExcept([&] { Dranvel_LoadBPL(m->Pacote); },
                      [&](System::TObject* e) {
                          auto* pe = System::As<Sysutils::EPackageError>(e);
                          if (!pe) { System_Reraise(); return; }
                          RecusarInicio(std::string("O m\xf3" "dulo ") + m->Nome + " n\xe3o pode ser iniciado: " + pe->Message);
                      });
}

int Geral_NumeroModulo() { return ambiente && ambiente->Modulo ? ambiente->Modulo->Numero : 0; }
std::string Geral_CodigoModulo() { return ambiente && ambiente->Modulo ? ambiente->Modulo->Codigo : ""; }
std::string Geral_NomeModulo() { return ambiente && ambiente->Modulo ? ambiente->Modulo->Nome : ""; }
std::string Geral_PacoteModulo() { return ambiente && ambiente->Modulo ? ambiente->Modulo->Pacote : ""; }
std::string Geral_Usuario() { return ambiente ? ambiente->Usuario : std::string(); }
std::string Geral_PastaSistema() { return ambiente ? ambiente->Pasta : std::string(); }
const std::vector<TItemMenu>* Geral_DefinicaoMenu() { return ambiente ? &ambiente->Menu : nullptr; }
}
