// Unit Dranvel of package _brx.bpl: module packages and their screens, and
// the suite's business-error class.
//
// A module package (ORQ00110.bpl, say) is loaded once with LoadBPL; its
// units' initialisation registers its screens with RegistrarTela, and the
// main window's menu items open them with AbrirTela. Main thread only.
#pragma once
#include <string>
#include "BrxApi.h"
#include "Sysutils.h"

namespace Dranvel { struct TBrolvexError; }
ORQ_CLASS_VAR(BRX_DATA, Dranvel_TBrolvexError);

namespace Dranvel {
// A business error: something the user did or asked for cannot be done.
// It is shown to the user as it is, never reported as a fault.
struct TBrolvexError : Sysutils::Exception {
    ORQ_CLASS(TBrolvexError, Sysutils::Exception, Dranvel_TBrolvexError);
    using Exception::Exception;
};
// Opens a registered screen (Sender: the menu item or button that asked).
typedef void (*TAbrirTela)(System::TObject* sender);
}  // namespace Dranvel

extern "C" {
BRX_API void Dranvel_Initialization();
BRX_API void Dranvel_Finalization();

// Makes the module package Name (a code such as "ORQ00110", without ".bpl")
// available: the first call loads Name + ".bpl" from the suite's folder with
// Sysutils.LoadPackage; later calls with the same code (ASCII case ignored)
// do nothing. Raises EPackageError when the package cannot be loaded and
// lets an exception of its initialisation go on; the package then counts
// as not loaded and a later call tries again. Packages stay loaded until
// the process ends: screens they made may outlive the framework's units.
BRX_API void Dranvel_LoadBPL(const std::string& name);
// True when LoadBPL has loaded the package.
BRX_API bool Dranvel_BPLCarregada(const std::string& name);
// Registers a screen under its code (a menu item code); a second
// registration of the code replaces the first.
BRX_API void Dranvel_RegistrarTela(const std::string& code, Dranvel::TAbrirTela abrir);
// Opens the screen of that code. Raises TBrolvexError when no loaded
// package has registered it.
BRX_API void Dranvel_AbrirTela(const std::string& code, System::TObject* sender);
}

namespace Dranvel {
inline void LoadBPL(const std::string& name) { Dranvel_LoadBPL(name); }
}
