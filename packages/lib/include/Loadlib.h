// Unit Loadlib of package _lib.bpl: where the suite's packages are and how
// they are loaded. The suite's folder is the executable's: every package of
// a module lies beside Orq.exe, and only there is one looked for (a package
// of the same name elsewhere on the search path is never taken).
#pragma once
#include <string>
#include "System.h"

#ifdef ORQ_BUILDING_LIB
#define LIB_API __declspec(dllexport)
#else
#define LIB_API
#endif

extern "C" {
LIB_API void Loadlib_Initialization();
LIB_API void Loadlib_Finalization();

// The executable's folder, with its trailing backslash. Never raises.
LIB_API std::string Loadlib_PastaSistema();
// Full path of the package Name + ".bpl" in the suite's folder.
LIB_API std::string Loadlib_CaminhoPacote(const std::string& name);
// True when that file exists (and is not a folder).
LIB_API bool Loadlib_PacoteExiste(const std::string& name);
// Loads the package from the suite's folder with Sysutils.LoadPackage (its
// units are initialised). Raises EPackageError when the file is missing or
// cannot be loaded; an exception of the package's initialisation goes on
// as it is (the package is then unloaded again).
LIB_API HMODULE Loadlib_CarregarPacote(const std::string& name);
}
