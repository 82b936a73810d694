// ORQ00112: the diagnostics screen. Each button makes the program fail in
// one known way, so that the crash reporter's handling of it can be seen
// (and end-to-end tests can drive it). Each failure is real: a fault of
// the processor, a raise of the run-time library, a thread that dies.
#include <stdlib.h>
#include <string.h>

#include "Classes.h"
#include "Dranvel.h"
#include "Telas.h"

namespace Telas { struct TThreadFalha; }
ORQ_CLASS_VAR(, Orq00110_TThreadFalha);

namespace Telas {

// A TThread whose Execute raises.
struct TThreadFalha : Classes::TThread {
    ORQ_CLASS(TThreadFalha, Classes::TThread, Orq00110_TThreadFalha);
    static void REG Execute(Classes::TThread* self);
};
void REG TThreadFalha::Execute(Classes::TThread*) {
    Sysutils::RaiseNew<Sysutils::Exception>("Falha proposital no Execute de uma TThread.");
}

namespace {
TfrmOrq00112* frmOrq00112;

// The faults go through volatile pointers and values, so that the compiler
// keeps the very instruction that faults.
void REG LeituraNulaClick(TfrmOrq00112*, System::TObject*) {
    volatile int* volatile p = nullptr;
    volatile int x = *p;
    (void)x;
}
void REG EscritaNulaClick(TfrmOrq00112*, System::TObject*) {
    volatile int* volatile p = nullptr;
    *p = 1;
}
void REG DivisaoZeroClick(TfrmOrq00112*, System::TObject*) {
    volatile int zero = 0, um = 1;
    volatile int x = um / zero;
    (void)x;
}
void REG ExcecaoClick(TfrmOrq00112*, System::TObject*) {
    Sysutils::RaiseNew<Sysutils::Exception>("Falha proposital do diagn\xf3stico.\r\nEsta \xe9 a segunda linha da mensagem!!");
}
void REG BrolvexClick(TfrmOrq00112*, System::TObject*) {
    Sysutils::RaiseNew<Dranvel::TBrolvexError>("Opera\xe7\xe3o n\xe3o permitida: erro de neg\xf3" "cio proposital.");
}
void REG AbortClick(TfrmOrq00112*, System::TObject*) { Sysutils::RaiseNew<Sysutils::EAbort>("Opera\xe7\xe3o cancelada."); }
void REG TThreadClick(TfrmOrq00112*, System::TObject*) {
    TThreadFalha* t = System::Create<TThreadFalha>();
    Classes_TThread_CreateThread(t, true);
    t->FreeOnTerminate = true;   // nobody waits for it
    Classes_TThread_Resume(t);
}
DWORD WINAPI CorpoCreateThread(void*) {
    Sysutils::RaiseNew<Sysutils::Exception>("Falha proposital numa thread de CreateThread.");
}
void REG CreateThreadClick(TfrmOrq00112*, System::TObject*) {
    DWORD id;
    HANDLE h = CreateThread(nullptr, 0, &CorpoCreateThread, nullptr, 0, &id);
    if (!h) Sysutils::RaiseNew<Sysutils::Exception>("CreateThread falhou.");
    CloseHandle(h);
}
void REG PacoteClick(TfrmOrq00112*, System::TObject*) { Dranvel_LoadBPL("ORQ00119"); }
void REG ErroFinalClick(TfrmOrq00112*, System::TObject*) {
    System_RunError(204);   // invalid pointer operation: the program ends with its run-time error
}
void REG TravarClick(TfrmOrq00112*, System::TObject*) { Sleep(20000); }
// The executable's trace export puts a report of all threads on the clipboard.
void REG ExportarRastreamentoClick(TfrmOrq00112*, System::TObject*) {
    typedef DWORD(__stdcall * TExportacao)(DWORD);
    TExportacao exportar = (TExportacao)(void*)GetProcAddress(GetModuleHandleA(nullptr), "vuzOdozuDodazar");
    if (!exportar) Sysutils::RaiseNew<Sysutils::Exception>("O programa n\xe3o exporta vuzOdozuDodazar.");
    exportar(0);
}

const System::TPublishedMethod metodos[] = {
    {"LeituraNulaClick", (void*)&LeituraNulaClick}, {"EscritaNulaClick", (void*)&EscritaNulaClick},
    {"DivisaoZeroClick", (void*)&DivisaoZeroClick}, {"ExcecaoClick", (void*)&ExcecaoClick},
    {"BrolvexClick", (void*)&BrolvexClick},         {"AbortClick", (void*)&AbortClick},
    {"TThreadClick", (void*)&TThreadClick},         {"CreateThreadClick", (void*)&CreateThreadClick},
    {"PacoteClick", (void*)&PacoteClick},           {"ErroFinalClick", (void*)&ErroFinalClick},
    {"TravarClick", (void*)&TravarClick},           {"ExportarRastreamentoClick", (void*)&ExportarRastreamentoClick},
};
}  // namespace

const System::TPublishedMethods metodosDiagnostico = {sizeof metodos / sizeof metodos[0], metodos};

// ---- Background load for tests ------------------------------------------------
// ORQ00110_CARGA (off when unset) names threads that the diagnostics screen
// starts when it is first shown, so that the failures of its buttons meet a
// busy process: "carregador" loads and frees a library without pause (the
// loader's lock), "pintor" paints in a small window of its own without pause
// (the window system's lock); both may be given, separated by a comma. Read
// once when the package initialises. Nothing a user sets: only tests.
extern "C" IMAGE_DOS_HEADER __ImageBase;  // this package's module
namespace {
bool cargaCarregador, cargaPintor;
volatile LONG pararCarga;
HANDLE threadsCarga[2];

DWORD WINAPI Carregador(void*) {
    static const char* const nomes[] = {"mpr.dll", "msacm32.dll"};
    for (unsigned i = 0; !pararCarga; ++i) {
        HMODULE m = LoadLibraryA(nomes[i % 2]);
        if (m) FreeLibrary(m);
    }
    return 0;
}

// A window that never takes the activation, in the screen's lower right
// corner, painted over and over; its messages are answered between paints.
DWORD WINAPI Pintor(void*) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = (HINSTANCE)&__ImageBase;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = "TOrq00110Pintor";
    RegisterClassA(&wc);
    HWND janela = CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, wc.lpszClassName, "", WS_POPUP | WS_VISIBLE,
                                  GetSystemMetrics(SM_CXSCREEN) - 90, GetSystemMetrics(SM_CYSCREEN) - 50, 80, 40,
                                  nullptr, nullptr, (HINSTANCE)&__ImageBase, nullptr);
    if (!janela) return 1;
    for (unsigned i = 0; !pararCarga; ++i) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        HDC dc = GetDC(janela);
        if (!dc) continue;
        Rectangle(dc, (int)(i % 20), 0, 70, 35);
        TextOutA(dc, 3, 10, "Orquelia", 8);
        ReleaseDC(janela, dc);
    }
    DestroyWindow(janela);
    return 0;
}

void IniciarCarga() {
    static bool iniciada = false;
    if (iniciada) return;
    iniciada = true;
    if (cargaCarregador) threadsCarga[0] = CreateThread(nullptr, 0, &Carregador, nullptr, 0, nullptr);
    if (cargaPintor) threadsCarga[1] = CreateThread(nullptr, 0, &Pintor, nullptr, 0, nullptr);
}
}  // namespace

void LerCargaDeFundo() {
    const char* carga = getenv("ORQ00110_CARGA");
    if (!carga) return;
    cargaCarregador = strstr(carga, "carregador") != nullptr;
    cargaPintor = strstr(carga, "pintor") != nullptr;
}

void PararCargaDeFundo() {
    pararCarga = 1;
    for (HANDLE& h : threadsCarga)
        if (h) {
            WaitForSingleObject(h, 2000);
            CloseHandle(h);
            h = nullptr;
        }
}

void AbrirDiagnostico(System::TObject*) {
    if (!frmOrq00112) Forms::Application->CreateForm(&frmOrq00112);
    frmOrq00112->Show();
    IniciarCarga();
}

}  // namespace Telas

ORQ_IMPLEMENT_CLASS(Telas::TThreadFalha, Orq00110_TThreadFalha);
ORQ_IMPLEMENT_CLASS_METHODS(Telas::TfrmOrq00112, Orq00110_TfrmOrq00112, &Telas::metodosDiagnostico);
