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
