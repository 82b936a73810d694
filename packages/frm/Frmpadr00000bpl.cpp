// Unit Frmpadr00000bpl: the standard main form and its menu machinery.
#include "Frmpadr00000bpl.h"
#include "Dranvel.h"

using Frmpadr00000bpl::TfrmPForm00000Bpl;

namespace {
int initCount;

// Finds a streamed component by name. A component that is absent and one of another class both
// come out null from the cast, so either raises the same EComponentError with the form's and
// component's names.
template <class T> T* Componente(TfrmPForm00000Bpl* f, const char* name) {
    T* c = System::As<T>(f->FindComponent(name));
    if (!c) Sysutils::RaiseNew<Classes::EComponentError>("Form " + f->Name + ": the component " + name + " is missing");
    return c;
}

// The menu dataset's fields, in order: made here when the form's resource
// declares none (a form of this class alone), taken by name otherwise.
struct TCampo { const char* Name; DB::TFieldType Type; int Size; };
// PreencherMenus and LerLinha look fields up by these names, so a renamed entry must be changed
// there too.
const TCampo campos[] = {
    {"CDMENUITEM", DB::ftString, 20}, {"DSCAPTION", DB::ftString, 80}, {"DSBPL", DB::ftString, 10},
    {"NRTIPOMENU", DB::ftInteger, 0}, {"NRATALHO", DB::ftInteger, 0},   {"NRNIVEL", DB::ftInteger, 0},
    {"FGIMAGEM", DB::ftGraphic, 0},   {"NRBUTTONLEFT", DB::ftInteger, 0}, {"NRINDICE", DB::ftInteger, 0},
    {"NRGRUPO", DB::ftInteger, 0},
};

// The form owns the fields it creates here, while SetDataSet attaches them to cdsMenus.
void CriarCampos(TfrmPForm00000Bpl* f) {
    for (const TCampo& c : campos) {
        DB::TField* field;
        if (c.Type == DB::ftString) field = System::Create<DB::TStringField>(f);
        else if (c.Type == DB::ftInteger) field = System::Create<DB::TIntegerField>(f);
        else field = System::Create<DB::TGraphicField>(f);
        field->FieldName = c.Name;
        // Integer and graphic entries carry 0, which leaves the size set by the field's own class.
        if (c.Size) field->Size = c.Size;
        DB_TField_SetDataSet(field, f->cdsMenus);
    }
}

void PreencherMenus(TfrmPForm00000Bpl* f) {
    DBClient::TClientDataSet* cds = f->cdsMenus;
    // The order matters: fields can be added only to a closed dataset, and CreateDataSet takes its
    // columns from the fields present at that moment.
    if (cds->Active()) cds->Close();
    if (cds->FieldCount() == 0) CriarCampos(f);
    cds->CreateDataSet();
    const std::vector<TItemMenu>* menu = Geral_DefinicaoMenu();
    // With no definition the dataset stays open without rows, and ConstruirMenu then makes an
    // empty menu bar.
    if (!menu) return;
    for (const TItemMenu& m : *menu) {
        cds->Append();
        cds->FieldByName("CDMENUITEM")->SetAsString(m.CdMenuItem);
        cds->FieldByName("DSCAPTION")->SetAsString(m.DsCaption);
        cds->FieldByName("DSBPL")->SetAsString(m.DsBpl);
        cds->FieldByName("NRTIPOMENU")->SetAsInteger(m.NrTipoMenu);
        cds->FieldByName("NRATALHO")->SetAsInteger(m.NrAtalho);
        cds->FieldByName("NRNIVEL")->SetAsInteger(m.NrNivel);
        cds->FieldByName("NRBUTTONLEFT")->SetAsInteger(m.NrButtonLeft);
        cds->FieldByName("NRINDICE")->SetAsInteger(m.NrIndice);
        cds->FieldByName("NRGRUPO")->SetAsInteger(m.NrGrupo);
        cds->Post();
    }
}

TItemMenu LerLinha(DBClient::TClientDataSet* cds) {
    TItemMenu m;
    m.CdMenuItem = cds->FieldByName("CDMENUITEM")->AsString();
    m.DsCaption = cds->FieldByName("DSCAPTION")->AsString();
    m.DsBpl = cds->FieldByName("DSBPL")->AsString();
    m.NrTipoMenu = cds->FieldByName("NRTIPOMENU")->AsInteger();
    m.NrAtalho = cds->FieldByName("NRATALHO")->AsInteger();
    m.NrNivel = cds->FieldByName("NRNIVEL")->AsInteger();
    // A null would read as 0, which is a valid button place and would give the row a button, so it
    // is turned into -1 here.
    m.NrButtonLeft = cds->FieldByName("NRBUTTONLEFT")->IsNull() ? -1 : cds->FieldByName("NRBUTTONLEFT")->AsInteger();
    m.NrIndice = cds->FieldByName("NRINDICE")->AsInteger();
    m.NrGrupo = cds->FieldByName("NRGRUPO")->AsInteger();
    return m;
}

// Removes every ampersand, so "&Painel" becomes "Painel"; a doubled one, which menus show as a
// literal ampersand, disappears as well.
std::string SemAtalho(const std::string& caption) {
    std::string s;
    for (char c : caption)
        if (c != '&') s += c;
    return s;
}

// One pop-up per level 0 row; deeper rows go into the last row of the level above.
void ConstruirMenu(TfrmPForm00000Bpl* f) {
    DBClient::TClientDataSet* cds = f->cdsMenus;
    // The rows are copied out before any item is made. A row's position in ItensMenu becomes the
    // Tag of its item and button, so the list must keep this order as long as they exist.
    f->ItensMenu.clear();
    for (cds->First(); !cds->Eof; cds->Next()) f->ItensMenu.push_back(LerLinha(cds));

    f->mnuPrincipal = System::Create<Menus::TMainMenu>(f);
    // Entry k is the parent for rows of level k + 1; the vector is always one longer than the
    // level of the last row placed.
    std::vector<Menus::TMenuItem*> niveis;   // the last item made at each level
    std::vector<ComCtrls::TToolButton*> botoes;
    for (size_t i = 0; i < f->ItensMenu.size(); ++i) {
        const TItemMenu& m = f->ItensMenu[i];
        auto* item = System::Create<Menus::TMenuItem>(f);
        // A menu item whose caption is a single hyphen is drawn as a dividing line.
        item->Caption = m.NrTipoMenu == tmSeparador ? "-" : m.DsCaption;
        item->Tag = (int)i;
        // Submenus only open their pop-up and separators do nothing, so neither gets a click
        // handler.
        if (m.NrTipoMenu != tmSubmenu && m.NrTipoMenu != tmSeparador)
            item->OnClick.Bind(f, &Frmpadr00000bpl_MenuClick);
        int nivel = m.NrNivel < 0 ? 0 : m.NrNivel;
        // After a level 0 row the size is 1, so a row of level 3 is placed at level 1. A first row
        // of any level lands on the menu bar, and niveis[nivel - 1] stays in range.
        if (nivel > (int)niveis.size()) nivel = (int)niveis.size();   // a gap in the levels: the deepest one there is
        Menus_Add(f->mnuPrincipal, nivel == 0 ? nullptr : niveis[nivel - 1], item);
        // Forgets the deeper items of the previous branch. For levels 0, 1, 1, 0, 1 the sizes
        // after each row are 1, 2, 2, 1, 2, so the last row goes under the second pop-up, not the
        // first.
        niveis.resize(nivel);
        niveis.push_back(item);

        if (m.NrButtonLeft >= 0 && m.NrTipoMenu != tmSubmenu && m.NrTipoMenu != tmSeparador) {
            auto* b = System::Create<ComCtrls::TToolButton>(f);
            b->Caption = SemAtalho(m.DsCaption);
            b->Hint = b->Caption;
            // Place 0 gives Left 0 and place 1 one button width. The position is set before the
            // button joins the tool bar, and ArrangeButtons runs once after all have joined.
            b->Left = m.NrButtonLeft * f->tbrFerramentas->ButtonWidth;
            b->Tag = (int)i;
            b->OnClick.Bind(f, &Frmpadr00000bpl_MenuClick);
            b->SetParent(f->tbrFerramentas);
            botoes.push_back(b);
        }
    }
    f->Menu = f->mnuPrincipal;
    // Without a window handle there is nothing to attach yet, and only the Menu property is set.
    // With one, the bar must be redrawn, because Windows does not repaint it by itself after a
    // menu change.
    if (f->Handle) {
        SetMenu(f->Handle, f->mnuPrincipal->Handle());
        DrawMenuBar(f->Handle);
    }
    f->tbrFerramentas->ArrangeButtons();
    for (ComCtrls::TToolButton* b : botoes) Controls_TControl_HandleNeeded(b);
}

void AtualizarStatus(TfrmPForm00000Bpl* f) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char data[16];
    wsprintfA(data, "%02u/%02u/%04u", t.wDay, t.wMonth, t.wYear);
    std::string usuario = Geral_Usuario();
    // The literal is split after \xf3 because a hex escape takes every hex digit that follows, and
    // the "d" of "dulo" is one.
    std::string text = "  Usu\xe1rio: " + (usuario.empty() ? std::string("-") : usuario) + "   |   M\xf3" "dulo: " +
                       Geral_CodigoModulo() + " - " + Geral_NomeModulo() + "   |   " + data;
    // Runs on each activation, so the panel is touched only when the text differs.
    if (f->panStatus->GetCaption() != text) f->panStatus->SetCaption(text);
}
}  // namespace

extern "C" {
void Frmpadr00000bpl_Initialization() {
    // Only the first call initialises the units used here; later calls just raise the count.
    if (initCount++ == 0) {
        System_Initialization();
        Forms_Initialization();
        DBClient_Initialization();
        Dranvel_Initialization();
        Geral_Initialization();
    }
}
void Frmpadr00000bpl_Finalization() { --initCount; }

// Components come first, since the later steps use their pointers unchecked; a missing one raises
// before any menu is built. The dataset must be filled before ConstruirMenu reads it.
void REG Frmpadr00000bpl_FormCreate(TfrmPForm00000Bpl* self, System::TObject*) {
    self->lblCodTela = Componente<StdCtrls::TLabel>(self, "lblCodTela");
    self->panTopo = Componente<ExtCtrls::TPanel>(self, "panTopo");
    self->panIcones = Componente<ExtCtrls::TPanel>(self, "panIcones");
    self->tbrFerramentas = Componente<ComCtrls::TToolBar>(self, "tbrFerramentas");
    self->panStatus = Componente<ExtCtrls::TPanel>(self, "panStatus");
    self->panStatus4 = Componente<ExtCtrls::TPanel>(self, "panStatus4");
    self->panSizeGrip = Componente<ExtCtrls::TPanel>(self, "panSizeGrip");
    self->panShowAvi = Componente<ExtCtrls::TPanel>(self, "panShowAvi");
    self->cdsMenus = Componente<DBClient::TClientDataSet>(self, "cdsMenus");
    PreencherMenus(self);
    ConstruirMenu(self);
    AtualizarStatus(self);
    std::string nome = Geral_NomeModulo();
    self->SetCaption(nome.empty() ? std::string("Nimbo3x") : "Nimbo3x - " + nome);
}

void REG Frmpadr00000bpl_FormActivate(TfrmPForm00000Bpl* self, System::TObject*) {
    // The panel pointer is null until FormCreate has found it, so an earlier activation does
    // nothing.
    if (self->panStatus) AtualizarStatus(self);   // the date may have changed while it was away
}

void REG Frmpadr00000bpl_MenuClick(TfrmPForm00000Bpl* self, System::TObject* sender) {
    auto* c = System::As<Classes::TComponent>(sender);
    // The Tag is the index into ItensMenu; a sender that is no component or has a Tag outside the
    // list is ignored.
    if (!c || c->Tag < 0 || c->Tag >= (int)self->ItensMenu.size()) return;
    const TItemMenu m = self->ItensMenu[c->Tag];   // a copy: the screen may rebuild the menu
    switch (m.NrTipoMenu) {
    case tmTela:
        // The package goes first because its initialisation registers its screens. For the row
        // ORQ00111, loading ORQ00110 registers that code, and AbrirTela then opens it.
        if (!m.DsBpl.empty()) Dranvel_LoadBPL(m.DsBpl);
        Dranvel_AbrirTela(m.CdMenuItem, sender);
        break;
    case tmSobre: Sobre_MostrarSobre(); break;
    case tmSair: self->Close(); break;
    default: break;
    }
}
}

namespace {
// The form resource names its handlers as text, so these strings must match the names stored
// there.
const System::TPublishedMethod metodos[] = {
    {"FormCreate", (void*)&Frmpadr00000bpl_FormCreate},
    {"FormActivate", (void*)&Frmpadr00000bpl_FormActivate},
    {"MenuClick", (void*)&Frmpadr00000bpl_MenuClick},
};
// The 3 must equal the number of entries in metodos.
const System::TPublishedMethods metodosPublicados = {3, metodos};
}  // namespace

ORQ_IMPLEMENT_CLASS_METHODS(Frmpadr00000bpl::TfrmPForm00000Bpl, Frmpadr00000bpl_TfrmPForm00000Bpl, &metodosPublicados);
