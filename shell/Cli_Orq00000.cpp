// Unit Cli_Orq00000: the module's main window.
#include "Cli_Orq00000.h"

namespace Cli_Orq00000 {

TfrmOrquelia* frmOrquelia;

namespace {
template <class T> void Campo(TfrmOrquelia* f, T*& field, const char* name) {
    field = System::As<T>(f->FindComponent(name));
}
}  // namespace

// The published fields take their components when the resource has been read,
// before any handler runs (as streaming binds them).
void REG TfrmOrquelia::Loaded(Classes::TComponent* self) {
    auto* f = static_cast<TfrmOrquelia*>(self);
    Campo(f, f->cdsMenusCDMENUITEM, "cdsMenusCDMENUITEM");
    Campo(f, f->cdsMenusDSCAPTION, "cdsMenusDSCAPTION");
    Campo(f, f->cdsMenusDSBPL, "cdsMenusDSBPL");
    Campo(f, f->cdsMenusNRTIPOMENU, "cdsMenusNRTIPOMENU");
    Campo(f, f->cdsMenusNRATALHO, "cdsMenusNRATALHO");
    Campo(f, f->cdsMenusNRNIVEL, "cdsMenusNRNIVEL");
    Campo(f, f->cdsMenusFGIMAGEM, "cdsMenusFGIMAGEM");
    Campo(f, f->cdsMenusNRBUTTONLEFT, "cdsMenusNRBUTTONLEFT");
    Campo(f, f->cdsMenusNRINDICE, "cdsMenusNRINDICE");
    Campo(f, f->cdsMenusNRGRUPO, "cdsMenusNRGRUPO");
    Forms_TForm_Loaded(self);
}

void REG TfrmOrquelia::FormCreate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender) {
    TfrmPForm00000Bpl::FormCreate(self, sender);
    // CreateForm stored the form in frmOrquelia before its constructor ran.
    frmOrquelia->SetCaption("Orquelia");
}

void REG TfrmOrquelia::FormActivate(Frmpadr00000bpl::TfrmPForm00000Bpl* self, System::TObject* sender) {
    TfrmPForm00000Bpl::FormActivate(self, sender);
    Dranvel::LoadBPL("ORQ00110");
}

namespace {
const System::TPublishedMethod metodos[] = {
    {"FormCreate", (void*)&TfrmOrquelia::FormCreate},
    {"FormActivate", (void*)&TfrmOrquelia::FormActivate},
};
const System::TPublishedMethods metodosPublicados = {2, metodos};
}  // namespace

}  // namespace Cli_Orq00000

ORQ_IMPLEMENT_CLASS_METHODS(Cli_Orq00000::TfrmOrquelia, Cli_Orq00000_TfrmOrquelia, &Cli_Orq00000::metodosPublicados);

// The main window's unit initialises last and only counts its initialisation.
int Cli_Orq00000_InitCount;
void Cli_Orq00000_Initialization() { ++Cli_Orq00000_InitCount; }
