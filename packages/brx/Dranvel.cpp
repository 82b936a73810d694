// Unit Dranvel: module packages loaded once, their screens by code.
#include "Dranvel.h"
#include <vector>
#include "Loadlib.h"

ORQ_IMPLEMENT_CLASS(Dranvel::TBrolvexError, Dranvel_TBrolvexError);

namespace {
int initCount;

struct TPacote { std::string Code; HMODULE Module; };
struct TTela { std::string Code; Dranvel::TAbrirTela Abrir; };
// Main thread only (the framework's contract), so no lock.
std::vector<TPacote>* pacotes;
std::vector<TTela>* telas;

bool SameCode(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), (int)a.size(),
                                                  b.data(), (int)b.size()) == CSTR_EQUAL;
}
TPacote* FindPacote(const std::string& code) {
    if (pacotes)
        for (TPacote& p : *pacotes)
            if (SameCode(p.Code, code)) return &p;
    return nullptr;
}

// Screens whose code is no longer in any loaded module.
void DropOrphanScreens() {
    if (!telas) return;
    for (size_t i = telas->size(); i-- > 0;) {
        HMODULE owner = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>((*telas)[i].Abrir), &owner))
            telas->erase(telas->begin() + i);
    }
}
}  // namespace

extern "C" {
void Dranvel_Initialization() {
    if (initCount++ == 0) {
        System_Initialization();
        Loadlib_Initialization();
        pacotes = new std::vector<TPacote>;
        telas = new std::vector<TTela>;
    }
}
void Dranvel_Finalization() {
    // The lists go, the packages stay: forms of theirs are freed later, by
    // the class library's finalisation, and need their code then.
    if (--initCount == 0) {
        delete telas;
        telas = nullptr;
        delete pacotes;
        pacotes = nullptr;
    }
}

void Dranvel_LoadBPL(const std::string& name) {
    if (!pacotes || FindPacote(name)) return;
    HMODULE module = nullptr;
    System::TryExcept([&] { module = Loadlib_CarregarPacote(name); },
                      [&](System::TObject*) {
                          // A package whose initialisation failed is unloaded again: what
                          // it registered before the failure must not stay behind.
                          DropOrphanScreens();
                          System_Reraise();
                      });
    // Its initialisation failed and the failure was handled (reported by the
    // crash reporter): the package is not kept, so that the next load runs
    // its initialisation, and reports its failure, again.
    if (module && !Sysutils_PackageInitialized(module)) {
        Sysutils_UnloadPackage(module);
        DropOrphanScreens();
        return;
    }
    pacotes->push_back({name, module});
}

bool Dranvel_BPLCarregada(const std::string& name) { return FindPacote(name) != nullptr; }

void Dranvel_RegistrarTela(const std::string& code, Dranvel::TAbrirTela abrir) {
    if (!telas) return;
    for (TTela& t : *telas)
        if (SameCode(t.Code, code)) { t.Abrir = abrir; return; }
    telas->push_back({code, abrir});
}

void Dranvel_AbrirTela(const std::string& code, System::TObject* sender) {
    if (telas)
        for (TTela& t : *telas)
            if (SameCode(t.Code, code)) { t.Abrir(sender); return; }
    Sysutils::RaiseNew<Dranvel::TBrolvexError>("A tela " + code + " n\xe3o est\xe1 dispon\xed" "vel neste m\xf3" "dulo.");
}
}
