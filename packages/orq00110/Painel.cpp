// ORQ00111: the module's panel.
#include "Geral.h"
#include "StdCtrls.h"
#include "Telas.h"

namespace Telas {
namespace {
// Keeps the one panel form, so opening it again shows the same window.
TfrmOrq00111* frmOrq00111;

// A label that is absent or of another class is skipped silently, unlike the main form's required
// components.
void Mostrar(TfrmOrq00111* f, const char* name, const std::string& text) {
    if (auto* l = System::As<StdCtrls::TLabel>(f->FindComponent(name))) l->SetCaption(text);
}
}  // namespace

// Runs when the form is created, so the values are read once and reopening the screen does not
// refresh them.
void REG TfrmOrq00111::FormCreate(TfrmOrq00111* self, System::TObject*) {
    Mostrar(self, "lblModulo", std::to_string(Geral_NumeroModulo()) + " - " + Geral_CodigoModulo() + " - " + Geral_NomeModulo());
    Mostrar(self, "lblUsuario", Geral_Usuario());
    Mostrar(self, "lblPasta", Geral_PastaSistema());
    Mostrar(self, "lblVersao", Sobre_VersaoExecutavel());
}

void AbrirPainel(System::TObject*) {
    if (!frmOrq00111) Forms::Application->CreateForm(&frmOrq00111);
    frmOrq00111->Show();
}

namespace {
// Binds the resource's handler name to the static method; the count below must match.
const System::TPublishedMethod metodos[] = {{"FormCreate", (void*)&TfrmOrq00111::FormCreate}};
const System::TPublishedMethods metodosPublicados = {1, metodos};
}  // namespace
}  // namespace Telas

ORQ_IMPLEMENT_CLASS_METHODS(Telas::TfrmOrq00111, Orq00110_TfrmOrq00111, &Telas::metodosPublicados);
