// The test forms' handlers: they note what ran in trail.
#include "test_forms.h"

namespace TestForms {
// Shared by the handlers and the tests; the handlers only append or count, so whoever reads them
// must reset them first.
std::string trail;
int activations;
TfrmTestDerived* frmTestDerived;
System::TObject* lastSender;

// A static function with the form as an explicit first argument, so that its address can go into
// the method table below.
void REG TfrmTestBase::FormCreate(TfrmTestBase* self, System::TObject* sender) {
    lastSender = sender;
    trail += "base create;";
    self->SetCaption("set by base");
}
void REG TfrmTestBase::FormActivate(TfrmTestBase*, System::TObject*) { trail += "base activate;"; }
void REG TfrmTestBase::RaiseClick(TfrmTestBase*, System::TObject* sender) {
    lastSender = sender;
    // Noted before raising, since nothing after RaiseNew would run.
    trail += "raise click;";
    Sysutils::RaiseNew<Sysutils::Exception>("button failed");
}
void REG TfrmTestBase::AbortClick(TfrmTestBase*, System::TObject*) {
    trail += "abort click;";
    Sysutils::RaiseNew<Sysutils::EAbort>("quiet");
}
void REG TfrmTestBase::QuitClick(TfrmTestBase* self, System::TObject*) {
    trail += "quit click;";
    self->Close();
}

// Replaces the base handler through the method table, where the same name leads here, and not
// through a virtual call; that is why self keeps the base type.
void REG TfrmTestDerived::FormCreate(TfrmTestBase* self, System::TObject* sender) {
    TfrmTestBase::FormCreate(self, sender);
    // The variable already holds the form while it is being built.
    trail += frmTestDerived == self ? "derived create (variable set);" : "derived create (variable not set);";
    // Goes through the global variable and not self, so this form must be created into
    // frmTestDerived.
    frmTestDerived->SetCaption("Orquelia");
}
void REG TfrmTestDerived::FormActivate(TfrmTestBase* self, System::TObject* sender) {
    TfrmTestBase::FormActivate(self, sender);
    ++activations;
    trail += "derived activate;";
}

// The names are what a form resource refers to, as in OnCreate = FormCreate; renaming a function
// without its entry here leaves the old binding in place.
const System::TPublishedMethod baseItems[] = {
    {"FormCreate", (void*)&TfrmTestBase::FormCreate},
    {"FormActivate", (void*)&TfrmTestBase::FormActivate},
    {"RaiseClick", (void*)&TfrmTestBase::RaiseClick},
    {"AbortClick", (void*)&TfrmTestBase::AbortClick},
    {"QuitClick", (void*)&TfrmTestBase::QuitClick},
};
// The count is written by hand and must match the number of entries above.
const System::TPublishedMethods baseMethods = {5, baseItems};
// Holds only the handlers that differ; RaiseClick, AbortClick and QuitClick still come from the
// base class's table.
const System::TPublishedMethod derivedItems[] = {
    {"FormCreate", (void*)&TfrmTestDerived::FormCreate},
    {"FormActivate", (void*)&TfrmTestDerived::FormActivate},
};
const System::TPublishedMethods derivedMethods = {2, derivedItems};
}  // namespace TestForms

ORQ_IMPLEMENT_CLASS_METHODS(TestForms::TfrmTestBase, Test_TfrmTestBase, &TestForms::baseMethods);
ORQ_IMPLEMENT_CLASS_METHODS(TestForms::TfrmTestDerived, Test_TfrmTestDerived, &TestForms::derivedMethods);
// No method table for the last two classes, as they publish no handlers.
ORQ_IMPLEMENT_CLASS(TestForms::TfrmTestBroken, Test_TfrmTestBroken);
ORQ_IMPLEMENT_CLASS(TestForms::TfrmTestNoResource, Test_TfrmTestNoResource);
