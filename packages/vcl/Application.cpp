// TApplication: the hidden top-level window that the task bar shows, form
// creation, the message loop, and the handling of exceptions from events.
#include "ComCtrls.h"
#include "ExtCtrls.h"
#include "FormReader.h"
#include "Forms.h"
#include "StdCtrls.h"

// Keeps the program running around one zero-sized window and gathers exceptions from events in one
// place. Forms_Initialization makes the application object and its window, CreateForm builds the
// forms and keeps the first finished one as MainForm, and Run pumps messages until Terminated is
// set. DispatchOne, ApplicationWndProc and Forms_CallGuarded catch what a handler raises and pass
// it to HandleException, which takes the exception from the raise list, not from a parameter.
// Forms_Application is the shared pointer they work with; it is set before the window is made and
// cleared just before the object is freed.
ORQ_IMPLEMENT_CLASS(Forms::TApplication, Forms_TApplication);

using Forms::TApplication;
using Forms::TForm;

Forms::TApplication* Forms_Application = nullptr;   // declared extern "C" in Forms.h

namespace {
const char* const appClass = "TApplication";

// Finds the module by the address of a routine inside it, so the window class is registered for
// the module that holds the window procedure and not for the program. The reference count stays as
// it was, so no FreeLibrary has to follow.
HINSTANCE VclModule() {
    HMODULE m = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)&Forms_Initialization, &m);
    return m;
}

std::string ExeTitle() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s = path;
    size_t slash = s.find_last_of("\\/");
    // The folder goes first, so that a dot in a folder name is not taken for the extension:
    // "C:\My.Apps\Orders.v2.exe" becomes "Orders.v2.exe", then "Orders.v2".
    if (slash != std::string::npos) s.erase(0, slash + 1);
    size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.erase(dot);
    return s;
}

__attribute__((noinline)) void ApplicationMessage(TApplication* app, HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    switch (msg) {
    case WM_CLOSE:
        // Closing the task-bar entry closes the main form.
        if (app->MainForm) app->MainForm->Close();
        *result = 0;
        // Returning without DefWindowProcA keeps this window alive; the default answer to WM_CLOSE
        // would destroy it.
        return;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command itself, so they are masked off before
        // comparing: 0xF022 counts as SC_MINIMIZE (0xF020). Without a main form window the command
        // falls through to the default procedure.
        if ((wp & 0xFFF0) == SC_MINIMIZE && app->MainForm && app->MainForm->Handle) {
            ShowWindow(app->MainForm->Handle, SW_MINIMIZE);
            *result = 0;
            return;
        }
        if ((wp & 0xFFF0) == SC_RESTORE && app->MainForm && app->MainForm->Handle) {
            ShowWindow(app->MainForm->Handle, SW_RESTORE);
            *result = 0;
            return;
        }
        break;
    default:
        break;
    }
    *result = DefWindowProcA(h, msg, wp, lp);
}

LRESULT CALLBACK ApplicationWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    TApplication* app = Forms_Application;
    // While CreateWindowExA is still running, Handle is not yet stored, so the creation messages
    // take this default route.
    if (!app || app->Handle != h) return DefWindowProcA(h, msg, wp, lp);
    LRESULT result = 0;
    // An exception must not travel through the system code that called this procedure. After one,
    // result is still 0 unless it was set before the raise.
    System::TryExcept([&] { ApplicationMessage(app, h, msg, wp, lp, &result); },
                      [&](System::TObject*) { Forms_TApplication_HandleException(app, app); });
    return result;
}

// Reads Title and Icon, so both have to be in place before the call; later changes go through
// SetTitle and SetIcon.
void MakeApplicationWindow(TApplication* app) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ApplicationWndProc;
    wc.hInstance = VclModule();
    wc.hIcon = app->Icon ? app->Icon->Handle : nullptr;
    wc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    wc.lpszClassName = appClass;
    RegisterClassA(&wc);   // fails harmlessly when a second application object registers it again
    // Zero-sized, at the centre of the screen: only its task-bar entry shows.
    app->Handle = CreateWindowExA(0, appClass, app->Title.c_str(),
                                  WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                                  GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                                  nullptr, nullptr, VclModule(), nullptr);
    if (app->Handle && app->Icon && app->Icon->Handle) {
        SendMessageA(app->Handle, WM_SETICON, ICON_BIG, (LPARAM)app->Icon->Handle);
        SendMessageA(app->Handle, WM_SETICON, ICON_SMALL, (LPARAM)(app->Icon->SmallHandle ? app->Icon->SmallHandle : app->Icon->Handle));
    }
}

// Construct in a non-inlined function: the guard below catches its raise.
__attribute__((noinline)) void ConstructForm(TForm* f) { Forms_TForm_Construct(f); }

// The guard surrounds one message, so an exception ends the handling of that message and the loop
// goes on with the next.
void DispatchOne(TApplication* app, MSG& msg) {
    System::TryExcept(
        [&] {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        },
        [&](System::TObject*) { Forms_TApplication_HandleException(app, app); });
}

// False when WM_QUIT came (the application is then terminated).
bool HandleMessage(TApplication* app, bool wait) {
    MSG msg;
    if (wait) {
        // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the loop, since an error
        // would otherwise repeat without end.
        if (GetMessageA(&msg, nullptr, 0, 0) <= 0) { app->Terminated = true; return false; }
    } else if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return false;
    // Reached with WM_QUIT only on the PeekMessageA path. Setting Terminated matters there: the
    // quit message is now used up, and an outer Run loop would otherwise wait for another.
    if (msg.message == WM_QUIT) { app->Terminated = true; return false; }
    DispatchOne(app, msg);
    return true;
}

__attribute__((noinline)) void RunHandler(const Classes::TNotifyEvent* handler, System::TObject* sender) { (*handler)(sender); }
}  // namespace

extern "C" {

void Forms_TApplication_Initialize(TApplication*) {}

void Forms_TApplication_CreateForm(TApplication* self, System::TClass cls, Forms::TFormConstructor construct,
                                   void* variable) {
    TForm** var = static_cast<TForm**>(variable);
    // The size comes from the class reference, so a descendant form gets room for its own fields.
    void* memory = System_GetMem(System::Header(cls)->InstanceSize);
    construct(memory, self);
    TForm* f = static_cast<TForm*>(memory);
    // Set after construct has run, so the class passed in replaces whatever reference the
    // constructor left, and before ConstructForm works with the object.
    f->ClassType = cls;
    *var = f;   // handlers that run while the form is built reach it through the variable
    System::TryExcept([&] { ConstructForm(f); },
                      [&](System::TObject*) {
                          *var = nullptr;
                          // The variable is already nil here, so nobody can reach the freed form
                          // through it. The re-raise then takes the exception to the caller and
                          // skips the MainForm assignment below.
                          System::Free(f);
                          System_Reraise();
                      });
    if (!self->MainForm) self->MainForm = f;
}

void Forms_TApplication_Run(TApplication* self) {
    // Terminate may have been called while the forms were being created; then nothing is shown.
    if (self->Terminated) return;
    if (self->MainForm && self->ShowMainForm) {
        // Shown without activation, which leaves the focus for the main form.
        if (self->Handle) ShowWindow(self->Handle, SW_SHOWNOACTIVATE);
        self->MainForm->Show();
    }
    while (!self->Terminated) HandleMessage(self, true);
}

void Forms_TApplication_ProcessMessages(TApplication* self) {
    while (HandleMessage(self, false)) {}
}

void Forms_TApplication_Terminate(TApplication* self) {
    self->Terminated = true;
    // Wakes a GetMessageA that is waiting; with the flag alone, Run would notice only after the
    // next message.
    PostQuitMessage(0);
}

void Forms_TApplication_SetTitle(TApplication* self, const std::string& title) {
    self->Title = title;
    if (self->Handle) SetWindowTextA(self->Handle, title.c_str());
}

void Forms_TApplication_SetIcon(TApplication* self, HICON icon) {
    if (!self->Icon) self->Icon = System::Create<Graphics::TIcon>();
    // The object keeps the handle it is given and destroys it at the next change, so the caller
    // must leave it alone after the call.
    if (self->Icon->Handle) DestroyIcon(self->Icon->Handle);
    self->Icon->Handle = icon;
    if (self->Handle) {
        SendMessageA(self->Handle, WM_SETICON, ICON_BIG, (LPARAM)icon);
        SendMessageA(self->Handle, WM_SETICON, ICON_SMALL, (LPARAM)icon);
    }
}

std::string Forms_TApplication_HelpFilePath(const TApplication* self) {
    const std::string& f = self->HelpFile;
    // Empty, rooted and drive names are returned unchanged. Others are taken relative to the
    // program: "app.hlp" beside "C:\Apps\Orders.exe" gives "C:\Apps\app.hlp".
    if (f.empty() || f[0] == '\\' || f[0] == '/' || (f.size() > 1 && f[1] == ':')) return f;
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir = path;
    size_t slash = dir.find_last_of("\\/");
    dir.erase(slash == std::string::npos ? 0 : slash + 1);
    return dir + f;
}

// The crash reporter writes a jump over the entries of these two routines:
// every path that handles an exception of an event calls them (noipa: never
// inlined or cloned), and each starts with its own frame set-up.
__attribute__((noipa)) void REG Forms_TApplication_HandleException(TApplication* self, System::TObject* sender) {
    // Ends a drag or other mouse capture first, otherwise the message box would open while another
    // window still holds the mouse.
    if (HWND capture = GetCapture()) SendMessageA(capture, WM_CANCELMODE, 0, 0);
    // Call this from inside an exception handler: outside one the raise list offers no object and
    // the routine returns without doing anything.
    System::TRaiseFrame* frame = System_RaiseList();
    if (!frame || !frame->ExceptObject) return;
    System::TObject* e = frame->ExceptObject;
    // Objects of other classes have no Message field to read, so they bypass OnException and the
    // cast below.
    if (!System::Is<Sysutils::Exception>(e)) {
        Sysutils_ShowException(e, frame->ExceptAddr);
        return;
    }
    if (System::Is<Sysutils::EAbort>(e)) return;
    auto* x = static_cast<Sysutils::Exception*>(e);
    // An assigned OnException replaces the standard message box, so showing the error is then the
    // handler's task.
    if (self && self->OnException) {
        // A failing exception handler must not take the loop down: its own error is shown.
        System::TryExcept([&] { self->OnException(sender, x); },
                          [&](System::TObject* inner) {
                              if (auto* ix = System::As<Sysutils::Exception>(inner)) Forms_TApplication_ShowException(self, ix);
                          });
    } else
        Forms_TApplication_ShowException(self, x);
}

__attribute__((noipa)) void REG Forms_TApplication_ShowException(TApplication* self, Sysutils::Exception* e) {
    std::string text = e ? e->Message : std::string();
    // Adds a full stop after letters and digits: "File not found" gets one, while "Done!" and
    // "(none)" stay, as '!' and ')' lie below '.'. The unsigned cast puts accented letters of the
    // code page above '.' instead of making them negative.
    if (!text.empty() && (unsigned char)text.back() > '.') text += '.';
    std::string title = self ? self->Title : ExeTitle();
    // The active window becomes the owner, so the box blocks the form in use; the application
    // window stands in when there is none.
    HWND owner = GetActiveWindow();
    if (!owner && self) owner = self->Handle;
    MessageBoxA(owner, text.c_str(), title.c_str(), MB_OK | MB_ICONSTOP);
}

void Forms_CallGuarded(System::TObject* sender, const Classes::TNotifyEvent* handler) {
    if (!*handler) return;
    System::TryExcept([&] { RunHandler(handler, sender); },
                      [&](System::TObject*) {
                          if (Forms_Application) Forms_TApplication_HandleException(Forms_Application, sender);
                      });
}

// ---- Unit entries ------------------------------------------------------------
static int initCount;

void Forms_Initialization() {
    // Initialisations are counted: the first call does the work, and Forms_Finalization tears down
    // when the last matching call comes.
    if (initCount++ != 0) return;
    System_Initialization();
    // Registered by class, so Classes_FindClass can return these factories by name.
    Classes::RegisterClass<StdCtrls::TLabel>();
    Classes::RegisterClass<ExtCtrls::TPanel>();
    Classes::RegisterClass<ComCtrls::TToolBar>();
    Classes::RegisterClass<ComCtrls::TToolButton>();
    Classes::RegisterClass<Menus::TMainMenu>();
    Classes::RegisterClass<Menus::TMenuItem>();
    TApplication* app = System::Create<TApplication>(nullptr);
    app->Title = ExeTitle();
    HICON icon = LoadIconA(GetModuleHandleA(nullptr), "MAINICON");
    if (icon) {
        app->Icon = System::Create<Graphics::TIcon>();
        app->Icon->Handle = icon;   // a shared resource icon: DestroyIcon leaves it alone
        app->Icon->ResourceName = "MAINICON";
    }
    Forms_Application = app;
    MakeApplicationWindow(app);
}

void Forms_Finalization() {
    if (--initCount != 0) return;
    TApplication* app = Forms_Application;
    if (!app) return;
    // The forms it owns go first (their OnDestroy may still use the application).
    while (!app->Components.empty()) {
        Classes::TComponent* c = app->Components.back();
        app->Components.pop_back();
        // Taken off the list and without an owner, the component does not search this list again
        // while it is destroyed.
        c->Owner = nullptr;
        System::Free(c);
    }
    // Forms_Application and Handle are still set here, so the window's last messages go through
    // ApplicationMessage as usual.
    if (app->Handle) DestroyWindow(app->Handle);
    app->Handle = nullptr;
    System::Free(app->Icon);
    Forms_Application = nullptr;
    System::Free(app);
}

}  // extern "C"

// Names by which the crash reporter looks the two routines up.
asm(R"(
    .section .drectve
    .ascii " -export:\"@Forms@TApplication@HandleException$qqrp14System@TObject\"=Forms_TApplication_HandleException"
    .ascii " -export:\"@Forms@TApplication@ShowException$qqrp18Sysutils@Exception\"=Forms_TApplication_ShowException"
    .text
)");
