// The screens of ORQ00110.bpl (private to the package).
#pragma once
#include "Forms.h"

namespace Telas {
struct TfrmOrq00111;
struct TfrmOrq00112;
}
ORQ_CLASS_VAR(, Orq00110_TfrmOrq00111);
ORQ_CLASS_VAR(, Orq00110_TfrmOrq00112);

namespace Telas {

// The module's panel: what the framework prepared for the module.
struct TfrmOrq00111 : Forms::TForm {
    ORQ_CLASS(TfrmOrq00111, Forms::TForm, Orq00110_TfrmOrq00111);
    explicit TfrmOrq00111(Classes::TComponent* owner) : TForm(owner) {}
    static void REG FormCreate(TfrmOrq00111* self, System::TObject* sender);
};

// The diagnostics screen: each button makes the program fail in one way.
struct TfrmOrq00112 : Forms::TForm {
    ORQ_CLASS(TfrmOrq00112, Forms::TForm, Orq00110_TfrmOrq00112);
    explicit TfrmOrq00112(Classes::TComponent* owner) : TForm(owner) {}
};

// Show the screen (made on first use, owned by the application).
void AbrirPainel(System::TObject* sender);
void AbrirDiagnostico(System::TObject* sender);

// The diagnostics screen's background load for tests (ORQ00110_CARGA, off
// when unset): read at initialisation, started when the screen is first
// shown, stopped at finalisation.
void LerCargaDeFundo();
void PararCargaDeFundo();

}  // namespace Telas
