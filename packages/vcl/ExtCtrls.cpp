// TPanel: a window of our own class that draws its bevel and caption.
#include "ExtCtrls.h"

// Keeps a panel's bevel and alignment settings as a form description supplies them, and draws from
// them when the window paints. WM_PAINT is answered here in full and goes no further; other
// messages reach the windowed control's procedure. Enumerated values are stored as positions in
// the name tables, so the order of those tables has to agree with the numbers that painting
// compares.
ORQ_IMPLEMENT_CLASS(ExtCtrls::TPanel, ExtCtrls_TPanel);

using ExtCtrls::TPanel;

namespace {
const char* const bevelNames[] = {"bvNone", "bvLowered", "bvRaised", "bvSpace"};

void Paint(TPanel* p) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(p->Handle, &ps);
    if (!dc) return;
    RECT r;
    GetClientRect(p->Handle, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    // BF_ADJUST shrinks r by the edge just drawn, so the inner bevel falls inside the outer one
    // and the caption inside both. bvNone and bvSpace draw nothing and leave r unchanged.
    if (p->BevelOuter == ExtCtrls::bvRaised || p->BevelOuter == ExtCtrls::bvLowered)
        DrawEdge(dc, &r, p->BevelOuter == ExtCtrls::bvRaised ? BDR_RAISEDOUTER : BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
    if (p->BevelInner == ExtCtrls::bvRaised || p->BevelInner == ExtCtrls::bvLowered)
        DrawEdge(dc, &r, p->BevelInner == ExtCtrls::bvRaised ? BDR_RAISEDINNER : BDR_SUNKENINNER, BF_RECT | BF_ADJUST);
    std::string text = p->GetCaption();
    if (!text.empty()) {
        HGDIOBJ old = SelectObject(dc, Controls_TControl_EffectiveFont(p)->Handle());
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        // Alignment is the position in SetProperty's table: 0 is left, 1 right, and anything else
        // is centred.
        UINT align = p->Alignment == 0 ? DT_LEFT : p->Alignment == 1 ? DT_RIGHT : DT_CENTER;
        DrawTextA(dc, text.c_str(), (int)text.size(), &r, align | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, old);
    }
    EndPaint(p->Handle, &ps);
}
}  // namespace

extern "C" {
bool REG ExtCtrls_TPanel_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* p = static_cast<TPanel*>(self);
    if (v.Is("BevelOuter")) { p->BevelOuter = (ExtCtrls::TBevelCut)v.AsEnum(bevelNames, 4); return true; }
    if (v.Is("BevelInner")) { p->BevelInner = (ExtCtrls::TBevelCut)v.AsEnum(bevelNames, 4); return true; }
    if (v.Is("Alignment")) {
        static const char* const names[] = {"taLeftJustify", "taRightJustify", "taCenter"};
        p->Alignment = v.AsEnum(names, 3);
        return true;
    }
    if (v.Is("BorderWidth") || v.Is("BevelWidth") || v.Is("BorderStyle")) return true;   // the bevel is drawn one pixel wide
    return Controls_TControl_SetProperty(self, v);
}

void REG ExtCtrls_TPanel_CreateParams(Controls::TControl* self, Controls::TCreateParams& p) {
    Controls_TControl_CreateParams(self, p);
    // Bevel and caption are placed from the full client rectangle, so a size change has to repaint
    // the whole panel.
    p.ClassStyle |= CS_HREDRAW | CS_VREDRAW;
}

void REG ExtCtrls_TPanel_WndProc(Controls::TControl* self, Controls::TMessage& m) {
    if (m.Msg == WM_PAINT) { Paint(static_cast<TPanel*>(self)); m.Result = 0; return; }
    if (m.Msg == WM_SETTEXT) {
        Controls_TWinControl_WndProc(self, m);
        // The caption is drawn by Paint, so a new text needs a repaint to show.
        InvalidateRect(self->Handle, nullptr, TRUE);
        return;
    }
    Controls_TWinControl_WndProc(self, m);
}
}
