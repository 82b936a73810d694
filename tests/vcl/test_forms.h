// Form classes of the class library tests (resources in forms.rc): a base
// form, a descendant that overrides its published handlers, a form whose
// resource is broken and one that has none.
#pragma once
#include <string>
#include "ComCtrls.h"
#include "DBClient.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"

namespace TestForms {
struct TfrmTestBase;
struct TfrmTestDerived;
}
ORQ_CLASS_VAR(, Test_TfrmTestBase);
ORQ_CLASS_VAR(, Test_TfrmTestDerived);
ORQ_CLASS_VAR(, Test_TfrmTestBroken);
ORQ_CLASS_VAR(, Test_TfrmTestNoResource);

namespace TestForms {

extern std::string trail;            // what the handlers did, in order
extern int activations;              // OnActivate calls
extern TfrmTestDerived* frmTestDerived;
extern System::TObject* lastSender;  // Sender of the last handler call

struct TfrmTestBase : Forms::TForm {
    ORQ_CLASS(TfrmTestBase, Forms::TForm, Test_TfrmTestBase);
    explicit TfrmTestBase(Classes::TComponent* owner) : TForm(owner) {}
    static void REG FormCreate(TfrmTestBase* self, System::TObject* sender);
    static void REG FormActivate(TfrmTestBase* self, System::TObject* sender);
    static void REG RaiseClick(TfrmTestBase* self, System::TObject* sender);
    static void REG AbortClick(TfrmTestBase* self, System::TObject* sender);
    static void REG QuitClick(TfrmTestBase* self, System::TObject* sender);
};

struct TfrmTestDerived : TfrmTestBase {
    ORQ_CLASS(TfrmTestDerived, TfrmTestBase, Test_TfrmTestDerived);
    explicit TfrmTestDerived(Classes::TComponent* owner) : TfrmTestBase(owner) {}
    static void REG FormCreate(TfrmTestBase* self, System::TObject* sender);
    static void REG FormActivate(TfrmTestBase* self, System::TObject* sender);
};

struct TfrmTestBroken : Forms::TForm {
    ORQ_CLASS(TfrmTestBroken, Forms::TForm, Test_TfrmTestBroken);
    explicit TfrmTestBroken(Classes::TComponent* owner) : TForm(owner) {}
};

struct TfrmTestNoResource : Forms::TForm {
    ORQ_CLASS(TfrmTestNoResource, Forms::TForm, Test_TfrmTestNoResource);
    explicit TfrmTestNoResource(Classes::TComponent* owner) : TForm(owner) {}
};

template <class T> T* Find(Classes::TComponent* root, const char* name) {
    return System::As<T>(root->FindComponent(name));
}

}  // namespace TestForms
