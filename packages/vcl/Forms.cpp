// TForm: a top-level window owned by the application's window, built from
// its form resources, with its events.
#include "FormReader.h"
#include "Forms.h"

// Carries a top-level form from its resources to its release. Construction reads the properties
// first, because the window's style, size and menu are taken from them when it is created; the
// icon and OnCreate follow once there is a window. The window procedure turns activation, showing,
// closing and menu commands into events and clicks. Closing lets OnClose choose an action, and a
// form that is not the main one is freed later through a posted message.
ORQ_IMPLEMENT_CLASS(Forms::TForm, Forms_TForm);

using Classes::TComponent;
using Classes::TPropValue;
using Controls::TControl;
using Controls::TCreateParams;
using Controls::TMessage;
using Forms::TForm;

namespace {
// Frees a form whose OnClose chose caFree, once its own message is done.
const UINT CM_RELEASE = WM_APP + 0x3F10;

// BorderStyle is the position in the property's name table, so 3 is bsDialog. Position 2,
// bsSizeable, has no case of its own and gets the resizable window of the default.
DWORD FormStyle(const TForm* f, DWORD* exStyle) {
    *exStyle = 0;
    switch (f->BorderStyle) {
    case 0: return WS_POPUP;
    case 1: return WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    case 3: *exStyle = WS_EX_DLGMODALFRAME; return WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    case 4: *exStyle = WS_EX_TOOLWINDOW; return WS_CAPTION | WS_SYSMENU;
    default: return WS_OVERLAPPEDWINDOW;
    }
}

// Takes an icon by resource name or from the bytes of an icon file. The code after each check uses
// the value at once, so it counts on v.Fail not returning.
bool LoadIconValue(TForm* f, TPropValue& v) {
    if (v.Kind == Classes::vkString) {
        if (!Graphics_TIcon_LoadFromResource(f->Icon, v.Module, v.Text))
            v.Fail("property Icon: no icon resource '" + v.Text + "'");
        return true;
    }
    if (v.Kind == Classes::vkBinary) {
        // The bytes of an .ico file: its first image.
        const BYTE* b = (const BYTE*)v.Text.data();
        size_t n = v.Text.size();
        // An icon file starts with a 6-byte header and a 16-byte entry for each image. With 22
        // bytes present, the first entry's size at 14 and offset at 18 can be read.
        if (n < 22 || b[2] != 1 || b[4] == 0) v.Fail("property Icon: not an icon file");
        DWORD size = *(const DWORD*)(b + 14), offset = *(const DWORD*)(b + 18);
        // The offset is tested first so that n - offset cannot wrap. With n = 1000 and offset 22,
        // a size of 900 passes and 990 fails, as 978 bytes are left.
        if (offset > n || size > n - offset) v.Fail("property Icon: icon file cut short");
        HICON h = CreateIconFromResourceEx((BYTE*)b + offset, size, TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
        if (!h) v.Fail("property Icon: the icon image cannot be read");
        // The former icon is destroyed only when the new one exists, so bytes that cannot be read
        // leave it in place.
        if (f->Icon->Handle) DestroyIcon(f->Icon->Handle);
        f->Icon->Handle = h;
        return true;
    }
    v.Fail("property Icon: an icon resource name or icon bytes expected");
}

void ApplyIcon(TForm* f) {
    if (!f->Handle) return;
    HICON big = f->Icon->Handle, small = f->Icon->SmallHandle;
    // A form without an icon of its own shows the application's. Big and small are replaced
    // together, so the two do not come from different icons.
    if (!big && Forms_Application && Forms_Application->Icon) {
        big = Forms_Application->Icon->Handle;
        small = Forms_Application->Icon->SmallHandle;
    }
    SendMessageA(f->Handle, WM_SETICON, ICON_BIG, (LPARAM)big);
    SendMessageA(f->Handle, WM_SETICON, ICON_SMALL, (LPARAM)(small ? small : big));
}
}  // namespace

extern "C" {

bool REG Forms_TForm_SetProperty(TComponent* self, TPropValue& v) {
    auto* f = static_cast<TForm*>(self);
    if (v.Is("PixelsPerInch")) { f->PixelsPerInch = v.AsInteger(); return true; }
    if (v.Is("TextHeight")) { f->TextHeight = v.AsInteger(); return true; }
    if (v.Is("ClientWidth")) { f->ClientWidth = v.AsInteger(); return true; }
    if (v.Is("ClientHeight")) { f->ClientHeight = v.AsInteger(); return true; }
    // While there is no window the icon is just stored, and Construct applies it later.
    if (v.Is("Icon")) { LoadIconValue(f, v); if (f->Handle) ApplyIcon(f); return true; }
    if (v.Is("Menu")) { f->MenuName = v.AsIdent(); return true; }
    if (v.Is("BorderStyle")) {
        static const char* const names[] = {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow"};
        f->BorderStyle = v.AsEnum(names, 5);
        return true;
    }
    if (v.Is("Position")) {
        static const char* const names[] = {"poDesigned", "poDefault", "poScreenCenter"};
        f->Position = v.AsEnum(names, 3);
        return true;
    }
    if (v.Is("OldCreateOrder") || v.Is("Scaled") || v.Is("WindowState") || v.Is("KeyPreview") || v.Is("FormStyle"))
        return true;   // stored by form designers; this library creates in one order and does not scale
    if (v.Is("OnCreate")) { v.AsEvent(f->OnCreate); return true; }
    if (v.Is("OnActivate")) { v.AsEvent(f->OnActivate); return true; }
    if (v.Is("OnDeactivate")) { v.AsEvent(f->OnDeactivate); return true; }
    if (v.Is("OnClose")) { v.AsEvent(f->OnClose); return true; }
    if (v.Is("OnDestroy")) { v.AsEvent(f->OnDestroy); return true; }
    if (v.Is("OnShow")) { v.AsEvent(f->OnShow); return true; }
    return Controls_TControl_SetProperty(self, v);
}

// The loader sets the form's properties before it creates the children, so the menu does not exist
// yet when its name is read. It is looked up here, after the load and before CreateParams needs
// its handle.
void REG Forms_TForm_Loaded(TComponent* self) {
    auto* f = static_cast<TForm*>(self);
    if (!f->MenuName.empty()) {
        f->Menu = System::As<Menus::TMainMenu>(f->FindComponent(f->MenuName));
        if (!f->Menu)
            Sysutils::RaiseNew<Classes::EReadError>("Form " + f->Name + ": Menu names '" + f->MenuName +
                                                    "', which is not a TMainMenu of the form");
    }
    Controls_TControl_Loaded(self);
}

void REG Forms_TForm_CreateParams(TControl* self, TCreateParams& p) {
    auto* f = static_cast<TForm*>(self);
    Controls_TControl_CreateParams(self, p);
    // Assigned, not added: the style bits from the base call are dropped in favour of the form's
    // own.
    p.Style = FormStyle(f, &p.ExStyle) | WS_CLIPCHILDREN | (f->Enabled ? 0 : WS_DISABLED);
    p.WndParent = Forms_Application ? Forms_Application->Handle : nullptr;   // the task bar shows the application
    p.Menu = f->Menu ? f->Menu->Handle() : nullptr;
    // A negative client size means that none was given. The rectangle grows by borders, caption
    // and menu, so the styles and p.Menu must be settled first. Its left edge can go negative: 400
    // wide with 8 on each side runs from -8 to 408, a width of 416.
    if (f->ClientWidth >= 0 || f->ClientHeight >= 0) {
        RECT r = {0, 0, f->ClientWidth >= 0 ? f->ClientWidth : 0, f->ClientHeight >= 0 ? f->ClientHeight : 0};
        AdjustWindowRectEx(&r, p.Style, p.Menu != nullptr, p.ExStyle);
        if (f->ClientWidth >= 0) p.Width = f->Width = r.right - r.left;
        if (f->ClientHeight >= 0) p.Height = f->Height = r.bottom - r.top;
    }
    // Position 2 is poScreenCenter. This follows the size step because it needs the final width:
    // 800 on a screen of 1920 gives X = 560.
    if (f->Position == 2) {
        p.X = f->Left = (GetSystemMetrics(SM_CXSCREEN) - p.Width) / 2;
        p.Y = f->Top = (GetSystemMetrics(SM_CYSCREEN) - p.Height) / 2;
    }
}

void REG Forms_TForm_WndProc(TControl* self, TMessage& m) {
    auto* f = static_cast<TForm*>(self);
    switch (m.Msg) {
    case WM_ACTIVATE: {
        // The inherited handling comes first, so the event handlers find the activation already
        // dealt with.
        Controls_TWinControl_WndProc(self, m);
        bool active = LOWORD(m.WParam) != WA_INACTIVE;
        f->Active = active;
        if (active) f->OnActivate(f);
        else f->OnDeactivate(f);
        return;
    }
    case WM_SHOWWINDOW:
        Controls_TWinControl_WndProc(self, m);
        if (m.WParam) f->OnShow(f);
        return;
    case WM_CLOSE:
        // Default handling would destroy the window; Close leaves that choice to the form.
        Forms_TForm_Close(f);
        m.Result = 0;
        return;
    case WM_COMMAND:
        // A menu choice has zero in both LParam and the high word, while a control's notification
        // carries its window handle in LParam. An id without a menu item goes on to the inherited
        // procedure.
        if (m.LParam == 0 && HIWORD(m.WParam) == 0)
            if (Menus::TMenuItem* item = Menus_FindItem(LOWORD(m.WParam))) {
                item->Click();
                return;
            }
        break;
    default:
        // The form is gone after Free, so this returns at once and does not reach the inherited
        // call.
        if (m.Msg == CM_RELEASE) { System::Free(f); return; }
        break;
    }
    Controls_TWinControl_WndProc(self, m);
}

void Forms_TForm_Destroying(TForm* self) {
    // Without a window OnDestroy is skipped, as for a form whose resources failed to load.
    if (self->Handle) {
        // OnDestroy runs while the form is whole; the window goes in TControl's destructor.
        Forms_CallGuarded(self, &self->OnDestroy);
    }
    if (Forms_Application && Forms_Application->MainForm == self) Forms_Application->MainForm = nullptr;
    System::Free(self->Icon);
    self->Icon = nullptr;
}

// Forms_TForm is where the search for resources stops, so the base class needs none. Showing comes
// last, so a change that OnCreate makes to Visible still counts.
void Forms_TForm_Construct(TForm* self) {
    Classes_ReadFormResources(self, Forms_TForm);
    Controls_TControl_HandleNeeded(self);
    ApplyIcon(self);
    Forms_CallGuarded(self, &self->OnCreate);
    if (self->Visible) Forms_TForm_Show(self);
}

void Forms_TForm_Show(TForm* self) {
    self->Visible = true;
    Controls_TControl_HandleNeeded(self);
    ShowWindow(self->Handle, SW_SHOW);
    SetForegroundWindow(self->Handle);
}

void Forms_TForm_Close(TForm* self) {
    bool isMain = Forms_Application && Forms_Application->MainForm == self;
    // The action that holds if OnClose leaves it alone: closing the main form ends the
    // application, closing another form just hides it.
    Forms::TCloseAction action = isMain ? Forms::caFree : Forms::caHide;
    self->OnClose(self, &action);
    switch (action) {
    case Forms::caNone: return;
    case Forms::caMinimize: if (self->Handle) ShowWindow(self->Handle, SW_MINIMIZE); return;
    case Forms::caHide: self->SetVisible(false); return;
    case Forms::caFree:
        if (isMain) {
            // The main form lives until the application goes; closing it ends the loop.
            self->SetVisible(false);
            Forms_TApplication_Terminate(Forms_Application);
        } else if (self->Handle) {
            self->SetVisible(false);
            // Posted, not sent, because Close may be running inside this form's own window
            // procedure or one of its handlers, which still use the form after this returns.
            PostMessageA(self->Handle, CM_RELEASE, 0, 0);
        }
        return;
    }
}

}  // extern "C"
