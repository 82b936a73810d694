// Common controls of package _vcl.bpl: TToolBar (a window of our own class
// "TToolBar") with TToolButton children (real BUTTON windows, laid out from
// the left in the order of their Left).
#pragma once
#include "Controls.h"

namespace ComCtrls {
struct TToolBar;
struct TToolButton;
}
ORQ_CLASS_VAR(VCL_DATA, ComCtrls_TToolBar);
ORQ_CLASS_VAR(VCL_DATA, ComCtrls_TToolButton);

extern "C" {
VCL_API bool REG ComCtrls_TToolBar_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API void REG ComCtrls_TToolBar_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
VCL_API void REG ComCtrls_TToolBar_Loaded(Classes::TComponent* self);
VCL_API bool REG ComCtrls_TToolButton_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API bool REG ComCtrls_TToolButton_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent);
VCL_API void REG ComCtrls_TToolButton_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
// Places the buttons one after another from the left (ordered by Left),
// each ButtonWidth by ButtonHeight, separators 8 pixels wide.
VCL_API void ComCtrls_TToolBar_ArrangeButtons(ComCtrls::TToolBar* self);
}

namespace ComCtrls {

enum TToolButtonStyle { tbsButton, tbsCheck, tbsDropDown, tbsSeparator, tbsDivider };

struct TToolBar : Controls::TWinControl {
    ORQ_CLASS(TToolBar, Controls::TWinControl, ComCtrls_TToolBar);
    static constexpr Classes::TSetPropertyProc SetProperty = ComCtrls_TToolBar_SetProperty;
    static constexpr Controls::TCreateParamsProc CreateParams = ComCtrls_TToolBar_CreateParams;
    static constexpr Classes::TComponentProc Loaded = ComCtrls_TToolBar_Loaded;
    int ButtonWidth = 23;
    int ButtonHeight = 22;
    bool Flat = false;
    bool ShowCaptions = false;
    explicit TToolBar(Classes::TComponent* owner) : TWinControl(owner) { Height = 29; Align = Controls::alTop; }
    void ArrangeButtons() { ComCtrls_TToolBar_ArrangeButtons(this); }
};

struct TToolButton : Controls::TControl {
    ORQ_CLASS(TToolButton, Controls::TControl, ComCtrls_TToolButton);
    static constexpr Classes::TSetPropertyProc SetProperty = ComCtrls_TToolButton_SetProperty;
    static constexpr Classes::TSetParentProc SetParentComponent = ComCtrls_TToolButton_SetParentComponent;
    static constexpr Controls::TCreateParamsProc CreateParams = ComCtrls_TToolButton_CreateParams;
    TToolButtonStyle Style = tbsButton;
    int ImageIndex = -1;
    explicit TToolButton(Classes::TComponent* owner) : TControl(owner) { Width = 23; Height = 22; }
    void Click() { OnClick(this); }
};

}  // namespace ComCtrls
