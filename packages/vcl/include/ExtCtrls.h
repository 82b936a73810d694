// Extended controls of package _vcl.bpl: TPanel (a window of our own class
// "TPanel" that holds controls and shows its caption in the middle).
#pragma once
#include "Controls.h"

namespace ExtCtrls { struct TPanel; }
ORQ_CLASS_VAR(VCL_DATA, ExtCtrls_TPanel);

extern "C" {
VCL_API bool REG ExtCtrls_TPanel_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API void REG ExtCtrls_TPanel_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
VCL_API void REG ExtCtrls_TPanel_WndProc(Controls::TControl* self, Controls::TMessage& message);
}

namespace ExtCtrls {

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

struct TPanel : Controls::TWinControl {
    ORQ_CLASS(TPanel, Controls::TWinControl, ExtCtrls_TPanel);
    static constexpr Classes::TSetPropertyProc SetProperty = ExtCtrls_TPanel_SetProperty;
    static constexpr Controls::TCreateParamsProc CreateParams = ExtCtrls_TPanel_CreateParams;
    static constexpr Controls::TWndProc WndProc = ExtCtrls_TPanel_WndProc;
    TBevelCut BevelOuter = bvRaised;
    TBevelCut BevelInner = bvNone;
    int Alignment = 2;        // the caption's place: 0 left, 1 right, 2 centre
    explicit TPanel(Classes::TComponent* owner) : TWinControl(owner) { Width = 185; Height = 41; }
};

}  // namespace ExtCtrls
