// TToolBar and its TToolButton children (BUTTON windows, separators STATIC).
#include <algorithm>
#include "ComCtrls.h"

// Lays tool buttons out in one row and picks a system window class for each by its style. While a
// form is being read, buttons merely attach to the bar, and the bar's Loaded arranges them once
// all are there; a button added later has the bar arranged at once. The order comes from each
// button's Left, which the layout then rewrites.
ORQ_IMPLEMENT_CLASS(ComCtrls::TToolBar, ComCtrls_TToolBar);
ORQ_IMPLEMENT_CLASS(ComCtrls::TToolButton, ComCtrls_TToolButton);

using ComCtrls::TToolBar;
using ComCtrls::TToolButton;

extern "C" {
bool REG ComCtrls_TToolBar_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    // Names not known here go on to TControl, whose false result means that no class in the chain
    // has the property.
    auto* t = static_cast<TToolBar*>(self);
    if (v.Is("ButtonWidth")) { t->ButtonWidth = v.AsInteger(); return true; }
    if (v.Is("ButtonHeight")) { t->ButtonHeight = v.AsInteger(); return true; }
    if (v.Is("Flat")) { t->Flat = v.AsBoolean(); return true; }
    if (v.Is("ShowCaptions")) { t->ShowCaptions = v.AsBoolean(); return true; }
    if (v.Is("EdgeBorders") || v.Is("Images") || v.Is("Indent") || v.Is("AutoSize")) return true;   // looks only
    return Controls_TControl_SetProperty(self, v);
}

void REG ComCtrls_TToolBar_CreateParams(Controls::TControl* self, Controls::TCreateParams& p) {
    Controls_TControl_CreateParams(self, p);
}

void REG ComCtrls_TToolBar_Loaded(Classes::TComponent* self) {
    // Comes first because it clears Loading; from then on a new button triggers its own
    // arrangement.
    Controls_TControl_Loaded(self);
    ComCtrls_TToolBar_ArrangeButtons(static_cast<TToolBar*>(self));
}

void ComCtrls_TToolBar_ArrangeButtons(TToolBar* t) {
    std::vector<TToolButton*> buttons;
    for (Controls::TControl* c : t->Controls)
        if (auto* b = System::As<TToolButton>(c)) buttons.push_back(b);
    // Equal Left values keep the order of Controls: a new button with Left 0 lands just after the
    // one already at 0.
    std::stable_sort(buttons.begin(), buttons.end(), [](TToolButton* a, TToolButton* b) { return a->Left < b->Left; });
    int x = 0;
    for (TToolButton* b : buttons) {
        // Hidden buttons take no room and keep their old Left.
        if (!b->Visible) continue;
        bool separator = b->Style == ComCtrls::tbsSeparator || b->Style == ComCtrls::tbsDivider;
        // A separator keeps its own width unless that is 23 or not positive: 10, 23 and 0 give 10,
        // 8 and 8. With ButtonWidth 24, a button, such an 8-wide separator and a button start at
        // 0, 24 and 32.
        int w = separator ? (b->Width > 0 && b->Width != 23 ? b->Width : 8) : t->ButtonWidth;
        b->SetBounds(x, 0, w, t->ButtonHeight);
        x += w;
    }
}

bool REG ComCtrls_TToolButton_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* b = static_cast<TToolButton*>(self);
    if (v.Is("Style")) {
        // The index found is cast to the style, so this order must match TToolButtonStyle.
        static const char* const names[] = {"tbsButton", "tbsCheck", "tbsDropDown", "tbsSeparator", "tbsDivider"};
        b->Style = (ComCtrls::TToolButtonStyle)v.AsEnum(names, 5);
        return true;
    }
    if (v.Is("ImageIndex")) { b->ImageIndex = v.AsInteger(); return true; }
    return Controls_TControl_SetProperty(self, v);
}

bool REG ComCtrls_TToolButton_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent) {
    auto* t = System::As<TToolBar>(parent);
    // Only a tool bar is accepted as parent.
    if (!t) return false;
    Controls_TControl_SetParent(static_cast<TToolButton*>(self), t);
    if (!t->Loading) t->ArrangeButtons();
    return true;
}

void REG ComCtrls_TToolButton_CreateParams(Controls::TControl* self, Controls::TCreateParams& p) {
    Controls_TControl_CreateParams(self, p);
    auto* b = static_cast<TToolButton*>(self);
    // With a system class, Controls_TControl_HandleNeeded puts the shared window procedure in
    // front of the class's own.
    p.OwnClass = false;
    if (b->Style == ComCtrls::tbsSeparator || b->Style == ComCtrls::tbsDivider) {
        p.WinClassName = "STATIC";
        p.Style |= SS_ETCHEDVERT;
    } else {
        p.WinClassName = "BUTTON";
        // The check style is drawn as a push button that stays down and toggles itself at each
        // click.
        p.Style |= (b->Style == ComCtrls::tbsCheck ? BS_AUTOCHECKBOX | BS_PUSHLIKE : BS_PUSHBUTTON);
    }
}
}
