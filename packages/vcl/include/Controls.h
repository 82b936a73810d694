// Controls of package _vcl.bpl: TControl (every control is a real window:
// a child window of its parent's window, or a top-level window for a form)
// and TWinControl (a control that holds child controls and aligns them).
//
// A control keeps its properties in fields and makes its window when first
// needed (HandleNeeded, done for a whole form after its resources are read);
// after that a property setter changes the window too. Every window of a
// control runs through one window procedure, which calls the control's
// WndProc slot inside an exception guard: an exception raised by a handler
// goes to Application.HandleException and the message loop goes on.
#pragma once
#include "Components.h"
#include "Graphics.h"

namespace Controls {
struct TControl;
struct TWinControl;
}
ORQ_CLASS_VAR(VCL_DATA, Controls_TControl);
ORQ_CLASS_VAR(VCL_DATA, Controls_TWinControl);

namespace Controls {

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};

// What a control's window is made of (filled by the CreateParams slot).
struct TCreateParams {
    std::string WinClassName;       // a class of our own, or a system class that we subclass
    bool OwnClass = false;          // registered by us (with the common window procedure)
    UINT ClassStyle = CS_DBLCLKS;
    HBRUSH Background = (HBRUSH)(COLOR_BTNFACE + 1);
    HICON Icon = nullptr;
    DWORD Style = 0;
    DWORD ExStyle = 0;
    int X = 0, Y = 0, Width = 0, Height = 0;
    HWND WndParent = nullptr;
    HMENU Menu = nullptr;           // a top-level window's menu bar, or a child's id
};

// Messages the class library sends to the control a notification is about
// (the parent forwards WM_COMMAND and WM_NOTIFY from the control's window).
enum { CN_COMMAND = WM_APP + 0x3F00, CN_NOTIFY };

typedef void (REG *TCreateParamsProc)(TControl* self, TCreateParams& params);
typedef void (REG *TWndProc)(TControl* self, TMessage& message);

}  // namespace Controls

extern "C" {
VCL_API bool REG Controls_TControl_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API bool REG Controls_TControl_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent);
VCL_API void REG Controls_TControl_Loaded(Classes::TComponent* self);
VCL_API void REG Controls_TControl_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
// Default message handling: WM_COMMAND / WM_NOTIFY forwarded to the child
// control they come from, CN_COMMAND of a button-like control runs OnClick,
// everything else goes to the window class's own procedure.
VCL_API void REG Controls_TControl_WndProc(Controls::TControl* self, Controls::TMessage& message);
VCL_API void REG Controls_TWinControl_WndProc(Controls::TControl* self, Controls::TMessage& message);

VCL_API void Controls_TControl_Destroying(Controls::TControl* self);
// Detaches the child controls (their windows go with this one's).
VCL_API void Controls_TWinControl_Destroying(Controls::TWinControl* self);
// Makes the control's window (its parent's first, then the control's own
// children); raises EOSError-like Exception with the system's message when
// the system refuses. Does nothing when it exists.
VCL_API void Controls_TControl_HandleNeeded(Controls::TControl* self);
VCL_API void Controls_TControl_SetBounds(Controls::TControl* self, int left, int top, int width, int height);
VCL_API void Controls_TControl_SetCaption(Controls::TControl* self, const std::string& text);
// The window's text when it has a window, else the stored caption.
VCL_API std::string Controls_TControl_GetCaption(const Controls::TControl* self);
VCL_API void Controls_TControl_SetVisible(Controls::TControl* self, bool visible);
VCL_API void Controls_TControl_SetEnabled(Controls::TControl* self, bool enabled);
VCL_API void Controls_TControl_SetAlign(Controls::TControl* self, Controls::TAlign align);
// Moves the control into parent's child list (nil: none); its window follows.
VCL_API void Controls_TControl_SetParent(Controls::TControl* self, Controls::TWinControl* parent);
// The font the control draws with: its own, or its parent's when ParentFont.
VCL_API Graphics::TFont* Controls_TControl_EffectiveFont(Controls::TControl* self);
// Sends the effective font to the window and its children (WM_SETFONT).
VCL_API void Controls_TControl_FontChanged(Controls::TControl* self);
// Calls the WndProc slot directly (no exception guard of its own).
VCL_API LRESULT Controls_TControl_Perform(Controls::TControl* self, UINT msg, WPARAM wp, LPARAM lp);
// Places the aligned children (top, bottom, left, right, then client) in the
// client area; the others keep their bounds.
VCL_API void Controls_TWinControl_AlignControls(Controls::TWinControl* self);
// The control whose window this is, nil for other windows.
VCL_API Controls::TControl* Controls_FindControl(HWND window);
// The window procedure of every control window.
VCL_API LRESULT CALLBACK Controls_StdWndProc(HWND window, UINT msg, WPARAM wp, LPARAM lp);
}

namespace Controls {

struct TControl : Classes::TComponent {
    ORQ_CLASS(TControl, Classes::TComponent, Controls_TControl);
    template <class T> struct TSlots {
        CLASSES_COMPONENT_SLOTS(T)
        TCreateParamsProc CreateParams = T::CreateParams;   // slot 3: what the window is made of
        TWndProc WndProc = T::WndProc;                      // slot 4: its messages
    };
    static constexpr Classes::TSetPropertyProc SetProperty = Controls_TControl_SetProperty;
    static constexpr Classes::TSetParentProc SetParentComponent = Controls_TControl_SetParentComponent;
    static constexpr Classes::TComponentProc Loaded = Controls_TControl_Loaded;
    static constexpr TCreateParamsProc CreateParams = Controls_TControl_CreateParams;
    static constexpr TWndProc WndProc = Controls_TControl_WndProc;

    TWinControl* FParent = nullptr;   // the control whose window holds this one (Parent)
    int Left = 0, Top = 0, Width = 0, Height = 0;
    TAlign Align = alNone;
    std::string Caption;             // Caption or Text: the window's text
    bool Visible = true;
    bool Enabled = true;
    bool ParentFont = true;
    Graphics::TFont* Font = nullptr; // owned
    std::string Hint;
    HWND Handle = nullptr;
    WNDPROC DefWndProc = nullptr;    // the window class's own procedure
    Classes::TNotifyEvent OnClick;

    explicit TControl(Classes::TComponent* owner) : TComponent(owner) { Font = System::Create<Graphics::TFont>(); }
    ~TControl() { Controls_TControl_Destroying(this); }

    bool HandleAllocated() const { return Handle != nullptr; }
    HWND GetHandle() { Controls_TControl_HandleNeeded(this); return Handle; }
    void SetBounds(int l, int t, int w, int h) { Controls_TControl_SetBounds(this, l, t, w, h); }
    void SetCaption(const std::string& s) { Controls_TControl_SetCaption(this, s); }
    std::string GetCaption() const { return Controls_TControl_GetCaption(this); }
    void SetVisible(bool v) { Controls_TControl_SetVisible(this, v); }
    void SetEnabled(bool v) { Controls_TControl_SetEnabled(this, v); }
    TWinControl* GetParent() const { return FParent; }
    void SetParent(TWinControl* p) { Controls_TControl_SetParent(this, p); }
    LRESULT Perform(UINT m, WPARAM wp = 0, LPARAM lp = 0) { return Controls_TControl_Perform(this, m, wp, lp); }
};

struct TWinControl : TControl {
    ORQ_CLASS(TWinControl, TControl, Controls_TWinControl);
    static constexpr TWndProc WndProc = Controls_TWinControl_WndProc;
    std::vector<TControl*> Controls;   // child controls (not owned: the owner frees them)
    explicit TWinControl(Classes::TComponent* owner) : TControl(owner) {}
    ~TWinControl() { Controls_TWinControl_Destroying(this); }
    int ControlCount() const { return (int)Controls.size(); }
    void AlignControls() { Controls_TWinControl_AlignControls(this); }
};

}  // namespace Controls
