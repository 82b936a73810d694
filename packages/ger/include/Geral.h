// Unit Geral of package _ger.bpl: the framework's start-up for a module and
// what it prepares for the module's main window.
#pragma once
#include <string>
#include <vector>
#include "System.h"

#ifdef ORQ_BUILDING_GER
#define GER_API __declspec(dllexport)
#else
#define GER_API
#endif

// The suite's modules, as one byte (the ordinal is what the executable passes).
enum TModulos : unsigned char { moORQ = 22 };

// One entry of a module's menu definition: the values of one row of the
// main window's menu dataset (cdsMenus).
struct TItemMenu {
    std::string CdMenuItem;   // code; for a screen, the code it is registered under
    std::string DsCaption;
    std::string DsBpl;        // package that holds the screen ("" for none)
    int NrTipoMenu;           // TTipoMenu
    int NrAtalho;             // shortcut number, 0 for none (the menus of this version take none)
    int NrNivel;              // 0 the menu bar, 1 its pop-up, ...
    int NrButtonLeft;         // place of its tool-bar button, -1 for none
    int NrIndice;
    int NrGrupo;
};
enum TTipoMenu { tmSubmenu = 0, tmTela = 1, tmSeparador = 2, tmSobre = 3, tmSair = 4 };

extern "C" {
GER_API void Geral_Initialization();
GER_API void Geral_Finalization();

// Prepares the framework for the module: its number and code, the signed-in
// user, the suite's folder and the module's menu definition, and loads the
// module's package. When the module cannot start (unknown module, package
// missing or not loadable) it says why in a message box and sets
// Application.Terminated. An exception raised by the package's own
// initialisation is a fault of the package and goes on to the caller.
GER_API void Geral_IniProcessamento(TModulos modulo);

// What IniProcessamento prepared (empty before it ran).
GER_API int Geral_NumeroModulo();
GER_API std::string Geral_CodigoModulo();    // "ORQ"
GER_API std::string Geral_NomeModulo();      // "Orquelia"
GER_API std::string Geral_PacoteModulo();    // "ORQ00110"
GER_API std::string Geral_Usuario();         // the Windows user signed in
GER_API std::string Geral_PastaSistema();    // the executable's folder, with a trailing backslash
GER_API const std::vector<TItemMenu>* Geral_DefinicaoMenu();

// Unit Sobre: the about box of the suite, "Nimbo3x" with the executable's version.
GER_API void Sobre_MostrarSobre();
// The executable's file version as its version block spells it ("4.09.111"), "" when it has none.
GER_API std::string Sobre_VersaoExecutavel();
}

namespace Geral {
inline void IniProcessamento(TModulos modulo) { Geral_IniProcessamento(modulo); }
}
