// A program with its own unit table that fails in one chosen way; the
// end-to-end test (test_units.py) reads its output and exit code.
//   units_program <case>
//   order        three units, normal halt
//   initraise    the second unit's initialisation raises
//   finalraise   the second unit's finalisation raises
//   av           the main block reads address 0
//   raise        the main block raises an Exception nobody catches
//   thread       a TThread's Execute raises; its FatalException is printed
//   package      LoadPackage of a package whose initialisation raises
//   packagemark  the same package's InitializePackage raising into a handler
//                (as the crash reporter's hook takes it): marked not initialised
//                until it is unloaded
//   show         ShowException of a caught exception
// Built twice: as a console program and as a window program.
#include <string.h>
#include "Classes.h"
#include "Sysutils.h"

namespace {
const char* mode = "";
bool Is(const char* m) { return strcmp(mode, m) == 0; }
void Say(const std::string& s) { System_Write0CString((s + "\r\n").c_str()); }

void InitA() { Say("init A"); }
void FinalA() { Say("final A"); }
void InitB() {
    Say("init B");
    if (Is("initraise")) Sysutils::RaiseNew<Sysutils::Exception>("B failed");
}
void FinalB() {
    Say("final B");
    if (Is("finalraise")) Sysutils::RaiseNew<Sysutils::Exception>("B final failed");
}
void InitC() { Say("init C"); }
void FinalC() { Say("final C"); }

const TUnitEntry units[] = {
    {System_Initialization, System_Finalization}, {InitA, FinalA}, {InitB, FinalB}, {nullptr, nullptr}, {InitC, FinalC}};
const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

volatile uintptr_t nil = 0;
}  // namespace

ORQ_CLASS_VAR(, Test_TFailingThread);
struct TFailingThread : Classes::TThread {
    ORQ_CLASS(TFailingThread, Classes::TThread, Test_TFailingThread);
    static void REG Execute(Classes::TThread* self) {
        self->ReturnValue = 7;
        Sysutils::RaiseNew<Sysutils::Exception>("thread failed");
    }
};
ORQ_IMPLEMENT_CLASS(TFailingThread, Test_TFailingThread);

namespace {
std::string Describe(System::TObject* e) {
    auto* x = System::As<Sysutils::Exception>(e);
    return e ? e->ClassName() + ": " + (x ? x->Message : std::string()) : std::string("nil");
}

void MainBlock() {
    Say("main");
    if (Is("av")) (void)*reinterpret_cast<volatile int*>(nil);
    if (Is("raise")) Sysutils::RaiseNew<Sysutils::Exception>("nobody catches this");
    if (Is("thread")) {
        TFailingThread* t = Classes::NewThread<TFailingThread>(false);
        int code = Classes_TThread_WaitFor(t);
        Say("thread ended " + std::to_string(code) + " with " + Describe(t->FatalException));
        System::Free(t);
    }
    if (Is("show")) {
        System::TryExcept([] { Sysutils::RaiseNew<Sysutils::Exception>("shown"); },
                          [](System::TObject* e) { Sysutils_ShowException(e, System_RaiseList()->ExceptAddr); });
    }
    if (Is("package")) {
        System::TryExcept([] { Sysutils_LoadPackage("rtl_testpkg.bpl"); },
                          [](System::TObject* e) { Say("caught " + Describe(e)); });
        Say(GetModuleHandleA("rtl_testpkg.bpl") ? "package loaded" : "package unloaded");
    }
    if (Is("packagemark")) {
        static HMODULE module;
        module = LoadLibraryA("rtl_testpkg.bpl");
        Say(std::string("loaded, initialised ") + (Sysutils_PackageInitialized(module) ? "yes" : "no"));
        System::TryExcept([] { Sysutils_InitializePackage(module); },
                          [](System::TObject* e) { Say("caught " + Describe(e)); });
        Say(std::string("initialised ") + (Sysutils_PackageInitialized(module) ? "yes" : "no"));
        Sysutils_UnloadPackage(module);
        Say(std::string("unloaded, initialised ") + (Sysutils_PackageInitialized(module) ? "yes" : "no"));
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) mode = argv[1];
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    MainBlock();
    System_Halt0(0);
}
