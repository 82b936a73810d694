// vcl_app CASE: the application object and its message loop, for test_app.py.
//   terminate  Terminate before Run: Run returns at once, no form made
//   loop       title "Orquelia Teste", the derived test form as main form,
//              OnException prints each exception; runs until the form closes
//   show       as loop, without OnException: ShowException's message box
#include <cstdio>
#include <cstring>
#include "test_forms.h"

using namespace TestForms;

namespace {
void REG PrintException(void*, System::TObject*, Sysutils::Exception* e) {
    std::printf("exception %s: %s\n", e->ClassName().c_str(), e->Message.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    DBClient_Initialization();
    Forms::TApplication* app = Forms::Application;
    app->Initialize();
    if (std::strcmp(mode, "terminate") == 0) {
        app->Terminate();
        std::printf("terminated %d\n", app->Terminated ? 1 : 0);
    } else {
        app->SetTitle("Orquelia Teste");
        if (std::strcmp(mode, "loop") == 0) app->OnException.Code = &PrintException;
        bool failed = System::TryExcept([&] { app->CreateForm(&frmTestDerived); }, [](System::TObject* e) {
            auto* x = System::As<Sysutils::Exception>(e);
            std::printf("CreateForm raised %s: %s\n", e->ClassName().c_str(), x ? x->Message.c_str() : "");
        });
        if (failed) return 3;
    }
    app->Run();
    std::printf("run returned, main form %s\n", app->MainForm ? app->MainForm->Name.c_str() : "none");
    std::fflush(stdout);
    DBClient_Finalization();
    return 0;
}
