// Unit Cli_Orq00000: the module's main window TfrmOrquelia, a descendant of
// the suite's standard main form. Its resource (RCDATA "TfrmOrquelia" of
// the executable) holds what differs from the base form and the menu
// dataset's ten fields. Its handlers run the base form's first, then:
//   FormCreate    sets the caption to "Orquelia" (over the base form's)
//   FormActivate  LoadBPL("ORQ00110"), on every activation
#pragma once
#include "DB.h"
#include "SuiteFramework.h"

namespace Cli_Orq00000 { struct TfrmOrquelia; }
ORQ_CLASS_VAR(, Cli_Orq00000_TfrmOrquelia);

namespace Cli_Orq00000 {

struct TfrmOrquelia : Frmpadr00000bpl::TfrmPForm00000Bpl {
    ORQ_CLASS(TfrmOrquelia, Frmpadr00000bpl::TfrmPForm00000Bpl, Cli_Orq00000_TfrmOrquelia);
    // The menu dataset's persistent fields, in order (bound by name after streaming).
    DB::TStringField* cdsMenusCDMENUITEM = nullptr;
    DB::TStringField* cdsMenusDSCAPTION = nullptr;
    DB::TStringField* cdsMenusDSBPL = nullptr;
    DB::TIntegerField* cdsMenusNRTIPOMENU = nullptr;
    DB::TIntegerField* cdsMenusNRATALHO = nullptr;
    DB::TIntegerField* cdsMenusNRNIVEL = nullptr;
    DB::TGraphicField* cdsMenusFGIMAGEM = nullptr;
    DB::TIntegerField* cdsMenusNRBUTTONLEFT = nullptr;
    DB::TIntegerField* cdsMenusNRINDICE = nullptr;
    DB::TIntegerField* cdsMenusNRGRUPO = nullptr;

    explicit TfrmOrquelia(Classes::TComponent* owner) : TfrmPForm00000Bpl(owner) {}
    static void REG Loaded(Classes::TComponent* self);
    static void REG FormCreate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender);
    static void REG FormActivate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender);
};

extern TfrmOrquelia* frmOrquelia;

}  // namespace Cli_Orq00000

void Cli_Orq00000_Initialization();
extern int Cli_Orq00000_InitCount;
