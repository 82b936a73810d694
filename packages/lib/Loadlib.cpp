// Unit Loadlib: packages beside the executable.
#include "Loadlib.h"
#include "Sysutils.h"

namespace {
int initCount;
}

extern "C" {
void Loadlib_Initialization() {
    if (initCount++ == 0) System_Initialization();
}
void Loadlib_Finalization() { --initCount; }

std::string Loadlib_PastaSistema() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return std::string();
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

std::string Loadlib_CaminhoPacote(const std::string& name) { return Loadlib_PastaSistema() + name + ".bpl"; }

bool Loadlib_PacoteExiste(const std::string& name) {
    DWORD a = GetFileAttributesA(Loadlib_CaminhoPacote(name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

HMODULE Loadlib_CarregarPacote(const std::string& name) {
    // A full path: LoadLibrary then takes this file and no other of that name.
    return Sysutils_LoadPackage(Loadlib_CaminhoPacote(name));
}
}
