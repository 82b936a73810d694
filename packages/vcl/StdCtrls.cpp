// TLabel: a STATIC child window.
#include "StdCtrls.h"

ORQ_IMPLEMENT_CLASS(StdCtrls::TLabel, StdCtrls_TLabel);

extern "C" {
bool REG StdCtrls_TLabel_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* l = static_cast<StdCtrls::TLabel*>(self);
    if (v.Is("Alignment")) {
        static const char* const names[] = {"taLeftJustify", "taRightJustify", "taCenter"};
        l->Alignment = (StdCtrls::TAlignment)v.AsEnum(names, 3);
        return true;
    }
    if (v.Is("AutoSize")) { l->AutoSize = v.AsBoolean(); return true; }
    if (v.Is("Transparent") || v.Is("WordWrap") || v.Is("Layout")) return true;   // drawing details the STATIC does its way
    return Controls_TControl_SetProperty(self, v);
}

void REG StdCtrls_TLabel_CreateParams(Controls::TControl* self, Controls::TCreateParams& p) {
    Controls_TControl_CreateParams(self, p);
    auto* l = static_cast<StdCtrls::TLabel*>(self);
    p.WinClassName = "STATIC";
    p.OwnClass = false;
    p.Style |= l->Alignment == StdCtrls::taCenter ? SS_CENTER : l->Alignment == StdCtrls::taRightJustify ? SS_RIGHT : SS_LEFT;
}
}

namespace {
// The size the STATIC needs to show the whole text in its font: its lines
// measured as it draws them (tabs expanded, "&" marking the accelerator);
// an empty text still takes one line's height.
SIZE TextSize(HWND h, const std::string& caption) {
    const std::string text = caption.empty() || caption == "&" ? caption + " " : caption;
    RECT r = {0, 0, 0, 0};
    if (HDC dc = GetDC(h)) {
        HGDIOBJ font = (HGDIOBJ)SendMessageA(h, WM_GETFONT, 0, 0);
        HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
        DrawTextA(dc, text.c_str(), (int)text.size(), &r, DT_CALCRECT | DT_EXPANDTABS | DT_LEFT);
        if (old) SelectObject(dc, old);
        ReleaseDC(h, dc);
    }
    return SIZE{r.right - r.left, r.bottom - r.top};
}

void AdjustBounds(StdCtrls::TLabel* l) {
    if (!l->AutoSize || !l->Handle) return;
    const SIZE s = TextSize(l->Handle, Controls_TControl_GetCaption(l));
    if (s.cx <= 0 || s.cy <= 0 || (s.cx == l->Width && s.cy == l->Height)) return;
    const int left = l->Alignment == StdCtrls::taRightJustify ? l->Left + l->Width - s.cx : l->Left;
    Controls_TControl_SetBounds(l, left, l->Top, s.cx, s.cy);
}
}  // namespace

extern "C" void REG StdCtrls_TLabel_WndProc(Controls::TControl* self, Controls::TMessage& m) {
    Controls_TControl_WndProc(self, m);
    if (m.Msg == WM_SETFONT || m.Msg == WM_SETTEXT) AdjustBounds(static_cast<StdCtrls::TLabel*>(self));
}
