// Unit Frmpadr00000bpl of package _frm.bpl: the suite's standard main form.
//
// TfrmPForm00000Bpl supplies the layout of a module's main window (code
// label, top panel with tool bar and icon area, status panels) and its menu
// machinery. Its form resource binds OnCreate to FormCreate and OnActivate
// to FormActivate; a descendant that publishes handlers of those names runs
// in their place and calls these first.
//   FormCreate: fills cdsMenus from the module's menu definition (Geral),
//     one row per entry, builds the main menu and the tool-bar buttons from
//     the rows, shows user, module and date in the status panel and sets
//     the caption to the suite's and module's name.
//   FormActivate: brings the status panel up to date.
// Raises what the class library raises (a component missing from the
// resource, a menu dataset whose fields do not take the values).
#pragma once
#include <vector>
#include "ComCtrls.h"
#include "DBClient.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "Geral.h"
#include "Menus.h"
#include "StdCtrls.h"

#ifdef ORQ_BUILDING_FRM
#define FRM_API __declspec(dllexport)
#define FRM_DATA __declspec(dllexport)
#else
#define FRM_API
#define FRM_DATA __declspec(dllimport)
#endif

namespace Frmpadr00000bpl { struct TfrmPForm00000Bpl; }
ORQ_CLASS_VAR(FRM_DATA, Frmpadr00000bpl_TfrmPForm00000Bpl);

extern "C" {
FRM_API void Frmpadr00000bpl_Initialization();
FRM_API void Frmpadr00000bpl_Finalization();
FRM_API void REG Frmpadr00000bpl_FormCreate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender);
FRM_API void REG Frmpadr00000bpl_FormActivate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender);
// A menu item or tool-bar button of a menu row (its Tag: the row's index):
// opens the screen, the about box, or closes the window.
FRM_API void REG Frmpadr00000bpl_MenuClick(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender);
}

namespace Frmpadr00000bpl {

struct TfrmPForm00000Bpl : Forms::TForm {
    ORQ_CLASS(TfrmPForm00000Bpl, Forms::TForm, Frmpadr00000bpl_TfrmPForm00000Bpl);
    // The streamed components, found by name in FormCreate.
    StdCtrls::TLabel* lblCodTela = nullptr;
    ExtCtrls::TPanel* panTopo = nullptr;
    ExtCtrls::TPanel* panIcones = nullptr;
    ComCtrls::TToolBar* tbrFerramentas = nullptr;
    ExtCtrls::TPanel* panStatus = nullptr;
    ExtCtrls::TPanel* panStatus4 = nullptr;
    ExtCtrls::TPanel* panSizeGrip = nullptr;
    ExtCtrls::TPanel* panShowAvi = nullptr;
    DBClient::TClientDataSet* cdsMenus = nullptr;
    // Made by FormCreate from the rows of cdsMenus.
    Menus::TMainMenu* mnuPrincipal = nullptr;
    std::vector<TItemMenu> ItensMenu;   // the rows, in order (menu items' and buttons' Tag)

    explicit TfrmPForm00000Bpl(Classes::TComponent* owner) : TForm(owner) {}
    static void REG FormCreate(TfrmPForm00000Bpl* self, System::TObject* sender) { Frmpadr00000bpl_FormCreate(self, sender); }
    static void REG FormActivate(TfrmPForm00000Bpl* self, System::TObject* sender) { Frmpadr00000bpl_FormActivate(self, sender); }
};

}  // namespace Frmpadr00000bpl
