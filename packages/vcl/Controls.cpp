// TControl and TWinControl: windows of controls, bounds, alignment, fonts,
// and the one window procedure with its exception guard.
#include <algorithm>
#include "Controls.h"
#include "Forms.h"

// Ties control objects to their windows and keeps the two in step. HandleNeeded makes the parent's
// window first, then the control's own from CreateParams, then those of its children, and aligns
// them. Controls_StdWndProc finds the object through a window property and sends each message to
// the WndProc slot inside an exception guard. Left, Top, Width and Height serve before there is a
// window and follow it afterwards. FParent and the parent's Controls list describe the same
// relation and are changed together in SetParent; freeing controls is the matter of the owner, not
// the parent.
ORQ_IMPLEMENT_CLASS(Controls::TControl, Controls_TControl);
ORQ_IMPLEMENT_CLASS(Controls::TWinControl, Controls_TWinControl);

using Classes::TComponent;
using Classes::TPropValue;
using Controls::TControl;
using Controls::TCreateParams;
using Controls::TMessage;
using Controls::TWinControl;

namespace {
const char* const controlProp = "OrqControl";

HINSTANCE VclModule() {
    static HMODULE m;
    if (!m)
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)&Controls_StdWndProc, &m);
    return m;
}

TWinControl* AsWin(TControl* c) { return System::As<TWinControl>(c); }

void RaiseWindowError(const std::string& what) {
    char text[512] = "";
    // Read before FormatMessageA, which may change the last error. Inserts are ignored because no
    // arguments are passed for them; when the system has no text, the number is shown.
    DWORD code = GetLastError();
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text, nullptr);
    Sysutils::RaiseNew<Sysutils::Exception>(what + ": " + (text[0] ? std::string(text) : "error " + std::to_string(code)));
}

// An exception from a handler: the application handles it (the class library's
// one place for that), or the run-time library shows it when there is none.
__attribute__((noinline)) void HandleEventException(TControl* c) {
    // Call this inside an exception handler, since both ways take the exception from the raise
    // list.
    if (Forms_Application) Forms_TApplication_HandleException(Forms_Application, c);
    else if (System::TRaiseFrame* f = System_RaiseList()) Sysutils_ShowException(f->ExceptObject, f->ExceptAddr);
}

__attribute__((noinline)) void DispatchGuarded(TControl* c, TMessage& m) {
    // The call goes through the class's slot, so an overriding WndProc is covered by the same
    // guard.
    System::TryExcept([&] { System::Slots(c).WndProc(c, m); }, [&](System::TObject*) { HandleEventException(c); });
}

void RegisterOwnClass(const TCreateParams& p) {
    WNDCLASSA wc;
    // A class is registered once per name, so the first control of a class sets style, icon and
    // background for all later ones.
    if (GetClassInfoA(VclModule(), p.WinClassName.c_str(), &wc)) return;
    wc = {};
    wc.style = p.ClassStyle;
    wc.lpfnWndProc = Controls_StdWndProc;
    wc.hInstance = VclModule();
    wc.hIcon = p.Icon;
    wc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = p.Background;
    wc.lpszClassName = p.WinClassName.c_str();
    if (!RegisterClassA(&wc)) RaiseWindowError("cannot register the window class " + p.WinClassName);
}

void SendFont(TControl* c) {
    if (!c->Handle) return;
    // The font may belong to a parent, so it is looked up at each call and not taken from the Font
    // field.
    Graphics::TFont* f = Controls_TControl_EffectiveFont(c);
    SendMessageA(c->Handle, WM_SETFONT, (WPARAM)f->Handle(), TRUE);
}

// Moves the window without realigning the parent (alignment itself uses it).
void PlaceWindow(TControl* c, int l, int t, int w, int h) {
    // The fields are set even without a window; CreateParams uses them when it is made.
    c->Left = l; c->Top = t; c->Width = w; c->Height = h;
    if (c->Handle) SetWindowPos(c->Handle, nullptr, l, t, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

void RealignParent(TControl* c) {
    // During loading the siblings may still be missing; HandleNeeded aligns the children once
    // their windows exist.
    if (c->FParent && c->FParent->Handle && !c->Loading) c->FParent->AlignControls();
}
}  // namespace

extern "C" {

// ---- Streaming -------------------------------------------------------------
bool REG Controls_TControl_SetProperty(TComponent* self, TPropValue& v) {
    // Left to Height, Visible and Enabled set only the field here, which CreateParams reads later.
    // Caption, Align and the font go through routines that also update an existing window.
    TControl* c = static_cast<TControl*>(self);
    if (v.Is("Left")) { c->Left = v.AsInteger(); return true; }
    if (v.Is("Top")) { c->Top = v.AsInteger(); return true; }
    if (v.Is("Width")) { c->Width = v.AsInteger(); return true; }
    if (v.Is("Height")) { c->Height = v.AsInteger(); return true; }
    if (v.Is("Caption") || v.Is("Text")) { c->SetCaption(v.AsString()); return true; }
    if (v.Is("Visible")) { c->Visible = v.AsBoolean(); return true; }
    if (v.Is("Enabled")) { c->Enabled = v.AsBoolean(); return true; }
    if (v.Is("Hint")) { c->Hint = v.AsString(); return true; }
    if (v.Is("ShowHint") || v.Is("ParentShowHint") || v.Is("TabOrder") || v.Is("TabStop") || v.Is("ParentColor") ||
        v.Is("Color")) {
        return true;   // accepted for compatibility with stored forms; drawing uses the system colours
    }
    if (v.Is("ParentFont")) { c->ParentFont = v.AsBoolean(); return true; }
    if (v.Is("Align")) {
        // This order must match TAlign, as the position is cast to it.
        static const char* const names[] = {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"};
        Controls_TControl_SetAlign(c, (Controls::TAlign)v.AsEnum(names, 6));
        return true;
    }
    // The prefix is cut off and the rest goes to the font: "Font.Size" arrives as "Size". A bare
    // "Font." is too short and is passed on.
    if (v.Name.size() > 5 && Classes::SameName(v.Name.substr(0, 5), "Font.")) {
        if (!Graphics_TFont_SetProperty(c->Font, v.Name.substr(5), v)) return false;
        // Otherwise EffectiveFont would climb past this control and the value just set would not
        // show.
        c->ParentFont = false;
        if (c->Handle) Controls_TControl_FontChanged(c);
        return true;
    }
    if (v.Is("OnClick")) { v.AsEvent(c->OnClick); return true; }
    return Classes_TComponent_SetProperty(self, v);
}

bool REG Controls_TControl_SetParentComponent(TComponent* self, TComponent* parent) {
    TWinControl* p = System::As<TWinControl>(parent);
    if (!p) return false;
    Controls_TControl_SetParent(static_cast<TControl*>(self), p);
    return true;
}

void REG Controls_TControl_Loaded(TComponent* self) { Classes_TComponent_Loaded(self); }

// ---- Windows ---------------------------------------------------------------
void REG Controls_TControl_CreateParams(TControl* self, TCreateParams& p) {
    // The Pascal class name doubles as window class name; classes that build on a system control
    // replace it and clear OwnClass.
    p.WinClassName = self->ClassName();
    p.OwnClass = true;
    p.Style = WS_CHILD | WS_CLIPSIBLINGS | (self->Visible ? WS_VISIBLE : 0) | (self->Enabled ? 0 : WS_DISABLED);
    if (System::Is<TWinControl>(self)) p.Style |= WS_CLIPCHILDREN;
    p.X = self->Left; p.Y = self->Top; p.Width = self->Width; p.Height = self->Height;
    p.WndParent = self->FParent ? self->FParent->Handle : nullptr;
}

void Controls_TControl_HandleNeeded(TControl* self) {
    if (self->Handle) return;
    if (self->FParent) {
        Controls_TControl_HandleNeeded(self->FParent);   // makes its children too, this one among them
        // Still no window when the parent already had one, because its call then returned at once;
        // the window is made below.
        if (self->Handle) return;
    }
    TCreateParams p;
    System::Slots(self).CreateParams(self, p);
    if (p.OwnClass) RegisterOwnClass(p);
    // The object travels as the creation parameter. For an own class, Controls_StdWndProc picks it
    // up at WM_NCCREATE and stores Handle before this call returns.
    HWND h = CreateWindowExA(p.ExStyle, p.WinClassName.c_str(), self->Caption.c_str(), p.Style, p.X, p.Y, p.Width,
                             p.Height, p.WndParent, p.Menu, p.OwnClass ? VclModule() : GetModuleHandleA(nullptr), self);
    if (!h) RaiseWindowError("cannot make the window of " + self->Name + " (" + p.WinClassName + ")");
    if (!p.OwnClass) {
        // A system class: its procedure stays the default one, ours comes first.
        self->Handle = h;
        // Set before the procedure is exchanged, since Controls_StdWndProc finds the object
        // through this property. The procedure it replaces is kept in DefWndProc, to which WndProc
        // passes the messages.
        SetPropA(h, controlProp, self);
        self->DefWndProc = (WNDPROC)SetWindowLongPtrA(h, GWLP_WNDPROC, (LONG_PTR)&Controls_StdWndProc);
    }
    SendFont(self);
    if (TWinControl* w = AsWin(self)) {
        // Counted by index, so the loop stays valid if the list grows while a window is being
        // made.
        for (size_t i = 0; i < w->Controls.size(); ++i) Controls_TControl_HandleNeeded(w->Controls[i]);
        w->AlignControls();
    }
}

void Controls_TControl_Destroying(TControl* self) {
    // Leaves the parent's list first, so that the siblings can close the gap and the parent keeps
    // no pointer to this object.
    if (self->FParent) Controls_TControl_SetParent(self, nullptr);
    if (HWND h = self->Handle) {
        // The object is half gone: its window must not reach it any more.
        RemovePropA(h, controlProp);
        // The messages of the destruction below then go straight to the system class's procedure.
        if (self->DefWndProc && self->DefWndProc != DefWindowProcA)
            SetWindowLongPtrA(h, GWLP_WNDPROC, (LONG_PTR)self->DefWndProc);
        self->Handle = nullptr;
        DestroyWindow(h);
    }
    System::Free(self->Font);
    self->Font = nullptr;
}

void Controls_TWinControl_Destroying(TWinControl* self) {
    // Children are detached, not freed. With FParent nil, a child destroyed later does not reach
    // back to this object.
    for (TControl* c : self->Controls) c->FParent = nullptr;
    self->Controls.clear();
}

// ---- Properties at run time ------------------------------------------------
void Controls_TControl_SetBounds(TControl* self, int l, int t, int w, int h) {
    PlaceWindow(self, l, t, w, h);
    // An aligned control does not keep free bounds: the parent places it again. AlignControls
    // moves controls with PlaceWindow and not with this routine, so the two do not call each other
    // in a circle.
    if (self->Align != Controls::alNone) RealignParent(self);
}

void Controls_TControl_SetCaption(TControl* self, const std::string& text) {
    self->Caption = text;
    if (self->Handle) SetWindowTextA(self->Handle, text.c_str());
}

std::string Controls_TControl_GetCaption(const TControl* self) {
    // With a window the text is asked from it, as the user may have edited it since Caption was
    // set.
    if (!self->Handle) return self->Caption;
    int n = GetWindowTextLengthA(self->Handle);
    // One character more for the closing zero, cut off again by the resize to the length really
    // copied.
    std::string s(n + 1, '\0');
    n = GetWindowTextA(self->Handle, &s[0], n + 1);
    s.resize(n);
    return s;
}

void Controls_TControl_SetVisible(TControl* self, bool visible) {
    self->Visible = visible;
    if (self->Handle) ShowWindow(self->Handle, visible ? SW_SHOW : SW_HIDE);
    // Hidden controls are left out of the alignment, so the neighbours have to be placed again.
    if (self->Align != Controls::alNone) RealignParent(self);
}

void Controls_TControl_SetEnabled(TControl* self, bool enabled) {
    self->Enabled = enabled;
    if (self->Handle) EnableWindow(self->Handle, enabled);
}

void Controls_TControl_SetAlign(TControl* self, Controls::TAlign align) {
    self->Align = align;
    RealignParent(self);
}

void Controls_TControl_SetParent(TControl* self, TWinControl* parent) {
    if (self->FParent == parent) return;
    if (TWinControl* old = self->FParent) {
        auto& list = old->Controls;
        list.erase(std::remove(list.begin(), list.end(), self), list.end());
        // Runs while FParent is still the old parent but the control is off its list, so the old
        // siblings fill its place. A parent being destroyed is left alone.
        if (!old->Destroying) RealignParent(self);
    }
    self->FParent = parent;
    if (!parent) {
        // The window is hidden and kept; a later call with a parent that has a window moves it
        // there.
        if (self->Handle) ShowWindow(self->Handle, SW_HIDE);
        return;
    }
    parent->Controls.push_back(self);
    if (self->Handle && parent->Handle) ::SetParent(self->Handle, parent->Handle);
    else if (parent->Handle && !self->Loading) Controls_TControl_HandleNeeded(self);
    RealignParent(self);
}

Graphics::TFont* Controls_TControl_EffectiveFont(TControl* self) {
    TControl* c = self;
    while (c->ParentFont && c->FParent) c = c->FParent;
    // The top control uses its own font even with ParentFont set, as there is nothing above it.
    return c->Font;
}

void Controls_TControl_FontChanged(TControl* self) {
    // Goes down the tree as far as the font is inherited; a child with its own font ends the
    // branch, because its children take theirs from it.
    SendFont(self);
    if (TWinControl* w = AsWin(self))
        for (TControl* c : w->Controls)
            if (c->ParentFont) Controls_TControl_FontChanged(c);
}

LRESULT Controls_TControl_Perform(TControl* self, UINT msg, WPARAM wp, LPARAM lp) {
    TMessage m{msg, wp, lp, 0};
    // No guard here: an exception goes to the caller, or to the guard of the message being
    // handled.
    System::Slots(self).WndProc(self, m);
    return m.Result;
}

// ---- Alignment -------------------------------------------------------------
void Controls_TWinControl_AlignControls(TWinControl* self) {
    if (!self->Handle) return;
    // The free area: each placed control cuts its strip off. In a client area of 300 by 200, a top
    // of height 30, a bottom of 20 and a left of width 50 leave the client control 250 by 150 at
    // 50, 30.
    RECT r;
    GetClientRect(self->Handle, &r);
    // Delphi order: tops from the top down (by Top), bottoms from the bottom up
    // (by Top, lowest first), lefts, rights, then the client one in what is left.
    std::vector<TControl*> list;
    for (TControl* c : self->Controls)
        if (c->Align != Controls::alNone && c->Visible) list.push_back(c);
    auto pass = [&](Controls::TAlign a, bool byTop, bool reverse) {
        std::vector<TControl*> sel;
        for (TControl* c : list) if (c->Align == a) sel.push_back(c);
        // A stable sort, so controls with equal positions keep the order of Controls.
        std::stable_sort(sel.begin(), sel.end(), [&](TControl* x, TControl* y) {
            int px = byTop ? x->Top : x->Left, py = byTop ? y->Top : y->Left;
            return reverse ? px > py : px < py;
        });
        for (TControl* c : sel) {
            int w = r.right - r.left, h = r.bottom - r.top;
            switch (a) {
            case Controls::alTop: PlaceWindow(c, r.left, r.top, w, c->Height); r.top += c->Height; break;
            case Controls::alBottom: PlaceWindow(c, r.left, r.bottom - c->Height, w, c->Height); r.bottom -= c->Height; break;
            case Controls::alLeft: PlaceWindow(c, r.left, r.top, c->Width, h); r.left += c->Width; break;
            case Controls::alRight: PlaceWindow(c, r.right - c->Width, r.top, c->Width, h); r.right -= c->Width; break;
            // The strips may have used more than there was, so a negative size becomes 0. The area
            // is not reduced, so several client controls get the same place.
            case Controls::alClient: PlaceWindow(c, r.left, r.top, w < 0 ? 0 : w, h < 0 ? 0 : h); break;
            default: break;
            }
        }
    };
    // The order decides the corners: tops and bottoms get the full width, lefts and rights the
    // height between them.
    pass(Controls::alTop, true, false);
    pass(Controls::alBottom, true, true);
    pass(Controls::alLeft, false, false);
    pass(Controls::alRight, false, true);
    pass(Controls::alClient, true, false);
}

// ---- Messages --------------------------------------------------------------
void REG Controls_TControl_WndProc(TControl* self, TMessage& m) {
    switch (m.Msg) {
    case Controls::CN_COMMAND:
        if (HIWORD(m.WParam) == BN_CLICKED) self->OnClick(self);
        return;
    case Controls::CN_NOTIFY:
        return;
    case WM_WINDOWPOSCHANGED: {
        const WINDOWPOS* wp = (const WINDOWPOS*)m.LParam;
        // Takes over what the window really got, also when the user or the system moved it. The
        // fields are current before the default procedure sends WM_SIZE, on which the children are
        // aligned.
        if (!(wp->flags & SWP_NOMOVE)) { self->Left = wp->x; self->Top = wp->y; }
        if (!(wp->flags & SWP_NOSIZE)) { self->Width = wp->cx; self->Height = wp->cy; }
        break;
    }
    default:
        break;
    }
    m.Result = CallWindowProcA(self->DefWndProc ? self->DefWndProc : DefWindowProcA, self->Handle, m.Msg, m.WParam, m.LParam);
}

void REG Controls_TWinControl_WndProc(TControl* self, TMessage& m) {
    switch (m.Msg) {
    case WM_COMMAND:
    case WM_NOTIFY: {
        // Windows sends these messages to the parent, so they are handed back to the control that
        // caused them. A menu command has no window in LParam and takes the default way.
        HWND from = m.Msg == WM_COMMAND ? (HWND)m.LParam : ((const NMHDR*)m.LParam)->hwndFrom;
        TControl* child = from ? Controls_FindControl(from) : nullptr;
        if (child && child != self) {
            m.Result = child->Perform(m.Msg == WM_COMMAND ? Controls::CN_COMMAND : Controls::CN_NOTIFY, m.WParam, m.LParam);
            return;
        }
        break;
    }
    case WM_SIZE:
        Controls_TControl_WndProc(self, m);
        // After the inherited handling; the children are then placed in the new client area.
        static_cast<TWinControl*>(self)->AlignControls();
        return;
    default:
        break;
    }
    Controls_TControl_WndProc(self, m);
}

TControl* Controls_FindControl(HWND window) { return window ? (TControl*)GetPropA(window, controlProp) : nullptr; }

LRESULT CALLBACK Controls_StdWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // WM_NCCREATE carries the creation parameter, so object and window are joined here; messages
    // that come earlier find no object and get the default treatment.
    if (msg == WM_NCCREATE) {
        auto* c = (TControl*)((const CREATESTRUCTA*)lp)->lpCreateParams;
        if (c && !GetPropA(h, controlProp)) {
            c->Handle = h;
            c->DefWndProc = DefWindowProcA;
            SetPropA(h, controlProp, c);
        }
    }
    TControl* c = Controls_FindControl(h);
    if (!c) return DefWindowProcA(h, msg, wp, lp);
    TMessage m{msg, wp, lp, 0};
    DispatchGuarded(c, m);
    // The last message of a window: Handle is cleared, so HandleNeeded can make a new one. When
    // the object itself is being destroyed, the property is already gone and this is not reached.
    if (msg == WM_NCDESTROY) {
        RemovePropA(h, controlProp);
        c->Handle = nullptr;
    }
    return m.Result;
}

}  // extern "C"
