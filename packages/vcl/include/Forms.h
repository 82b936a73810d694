// Unit Forms of package _vcl.bpl: forms built from form resources, and the
// application object with its message loop and exception handling.
//
// A form class derives from Forms::TForm, lists its event handlers as
// published methods (ORQ_IMPLEMENT_CLASS_METHODS) and has a form resource:
// RCDATA named after the class, in the module that holds the class (format:
// packages/vcl/README.md). An inherited form's resource holds what differs
// from its base form's and is applied after it.
//
//   Application->CreateForm<TfrmMain>(&frmMain);   // first form: the main form
//   Application->Run();
#pragma once
#include "Controls.h"
#include "Menus.h"

namespace Forms {
struct TForm;
struct TApplication;
}
ORQ_CLASS_VAR(VCL_DATA, Forms_TForm);
ORQ_CLASS_VAR(VCL_DATA, Forms_TApplication);

namespace Forms {
enum TCloseAction { caNone, caHide, caFree, caMinimize };
typedef Classes::TEvent<System::TObject*, TCloseAction*> TCloseEvent;
typedef Classes::TEvent<System::TObject*, Sysutils::Exception*> TExceptionEvent;
typedef void (*TFormConstructor)(void* memory, Classes::TComponent* owner);
}

extern "C" {
VCL_DATA extern Forms::TApplication* Forms_Application;   // made by Forms_Initialization

// Unit entries: register the class library's component classes, make the
// application object (and its window); the finalisation frees it.
VCL_API void Forms_Initialization();
VCL_API void Forms_Finalization();

VCL_API bool REG Forms_TForm_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API void REG Forms_TForm_Loaded(Classes::TComponent* self);
VCL_API void REG Forms_TForm_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
VCL_API void REG Forms_TForm_WndProc(Controls::TControl* self, Controls::TMessage& message);
VCL_API void Forms_TForm_Destroying(Forms::TForm* self);
// Reads the form resources of the object's class and its ancestors (the
// base form's first), makes the windows and runs OnCreate (an exception
// there goes to Application.HandleException). Raises EReadError when a
// resource is missing or wrong (the form is then not usable: free it).
VCL_API void Forms_TForm_Construct(Forms::TForm* self);
// Shows the form and brings it to the front.
VCL_API void Forms_TForm_Show(Forms::TForm* self);
// As the user closing the window: OnClose decides; the main form ends the application.
VCL_API void Forms_TForm_Close(Forms::TForm* self);

// Allocates an object of cls (its instance size), lets construct build it
// in place, stores it in *variable, then reads its form resources and runs
// OnCreate (Forms_TForm_Construct). The first form made this way becomes the
// main form. Raises what the resources raise (then *variable is nil).
VCL_API void Forms_TApplication_CreateForm(Forms::TApplication* self, System::TClass cls,
                                           Forms::TFormConstructor construct, void* variable);
VCL_API void Forms_TApplication_Initialize(Forms::TApplication* self);
// The message loop: shows the main form, dispatches messages until the main
// form closes or Terminate is called; returns at once when already terminated.
VCL_API void Forms_TApplication_Run(Forms::TApplication* self);
// Dispatches the messages waiting in the queue, then returns.
VCL_API void Forms_TApplication_ProcessMessages(Forms::TApplication* self);
// Sets Terminated and posts WM_QUIT: the loop ends (or Run returns at once).
VCL_API void Forms_TApplication_Terminate(Forms::TApplication* self);
VCL_API void Forms_TApplication_SetTitle(Forms::TApplication* self, const std::string& title);
VCL_API void Forms_TApplication_SetIcon(Forms::TApplication* self, HICON icon);
// HelpFile resolved against the executable's folder when it is relative.
VCL_API std::string Forms_TApplication_HelpFilePath(const Forms::TApplication* self);
// Handles the exception the thread is handling (the raise list's innermost):
// EAbort is dropped; OnException runs when set, otherwise ShowException (a
// non-Exception object goes to Sysutils.ShowException). Never raises: an
// exception in OnException is shown. Register convention: EAX self, EDX sender.
// Also exported as "@Forms@TApplication@HandleException$qqrp14System@TObject".
VCL_API void REG Forms_TApplication_HandleException(Forms::TApplication* self, System::TObject* sender);
// Shows the exception's message in a message box titled with Title (a full
// stop added when the text ends otherwise). Register convention: EAX self,
// EDX e. Also exported as "@Forms@TApplication@ShowException$qqrp18Sysutils@Exception".
VCL_API void REG Forms_TApplication_ShowException(Forms::TApplication* self, Sysutils::Exception* e);
// Runs handler(sender) for an event that is not fired by a window procedure
// (OnCreate, OnDestroy): an exception goes to Application.HandleException.
VCL_API void Forms_CallGuarded(System::TObject* sender, const Classes::TNotifyEvent* handler);

}

namespace Forms {

struct TForm : Controls::TWinControl {
    ORQ_CLASS(TForm, Controls::TWinControl, Forms_TForm);
    static constexpr Classes::TSetPropertyProc SetProperty = Forms_TForm_SetProperty;
    static constexpr Classes::TComponentProc Loaded = Forms_TForm_Loaded;
    static constexpr Controls::TCreateParamsProc CreateParams = Forms_TForm_CreateParams;
    static constexpr Controls::TWndProc WndProc = Forms_TForm_WndProc;

    Graphics::TIcon* Icon = nullptr;      // owned; empty: the application's icon
    int PixelsPerInch = 96;
    int TextHeight = 13;
    int ClientWidth = -1, ClientHeight = -1;   // streamed client size (-1: not given)
    Menus::TMainMenu* Menu = nullptr;
    std::string MenuName;                 // resolved when loaded
    int BorderStyle = 2;                  // 0 none, 1 single, 2 sizeable, 3 dialog, 4 tool window
    int Position = 0;                     // 0 designed (Left/Top)
    bool Active = false;                  // it is the active window
    Classes::TNotifyEvent OnCreate, OnActivate, OnDeactivate, OnDestroy, OnShow;
    TCloseEvent OnClose;

    explicit TForm(Classes::TComponent* owner) : TWinControl(owner) {
        Visible = false; ParentFont = false; Width = 320; Height = 240;
        Icon = System::Create<Graphics::TIcon>();
    }
    ~TForm() { Forms_TForm_Destroying(this); }
    void Show() { Forms_TForm_Show(this); }
    void Close() { Forms_TForm_Close(this); }
};

template <class T> void ConstructForm(void* memory, Classes::TComponent* owner) { new (memory) T(owner); }

struct TApplication : Classes::TComponent {
    ORQ_CLASS(TApplication, Classes::TComponent, Forms_TApplication);
    HWND Handle = nullptr;                // the hidden top-level window the task bar shows
    std::string Title;                    // its text; the executable's name until set
    std::string HelpFile;
    Graphics::TIcon* Icon = nullptr;      // owned; "MAINICON" of the executable when it has one
    TForm* MainForm = nullptr;
    bool Terminated = false;
    bool ShowMainForm = true;
    TExceptionEvent OnException;

    explicit TApplication(Classes::TComponent* owner) : TComponent(owner) {}
    void Initialize() { Forms_TApplication_Initialize(this); }
    template <class T> void CreateForm(T** variable) {
        Forms_TApplication_CreateForm(this, T::Class(), &ConstructForm<T>, variable);
    }
    void Run() { Forms_TApplication_Run(this); }
    void ProcessMessages() { Forms_TApplication_ProcessMessages(this); }
    void Terminate() { Forms_TApplication_Terminate(this); }
    void SetTitle(const std::string& t) { Forms_TApplication_SetTitle(this, t); }
    void HandleException(System::TObject* sender) { Forms_TApplication_HandleException(this, sender); }
    void ShowException(Sysutils::Exception* e) { Forms_TApplication_ShowException(this, e); }
};

}  // namespace Forms

namespace Forms {
// The application object (Forms_Application).
inline TApplication* const& Application = Forms_Application;
}
