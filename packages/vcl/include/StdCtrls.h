// Standard controls of package _vcl.bpl: TLabel (a STATIC window).
#pragma once
#include "Controls.h"

namespace StdCtrls { struct TLabel; }
ORQ_CLASS_VAR(VCL_DATA, StdCtrls_TLabel);

extern "C" {
VCL_API bool REG StdCtrls_TLabel_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
VCL_API void REG StdCtrls_TLabel_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
// A new font or text resizes an AutoSize label to fit its text.
VCL_API void REG StdCtrls_TLabel_WndProc(Controls::TControl* self, Controls::TMessage& message);
}

namespace StdCtrls {

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// A text on its parent: a STATIC child window, so that window tools and
// screen readers see its caption.
struct TLabel : Controls::TControl {
    ORQ_CLASS(TLabel, Controls::TControl, StdCtrls_TLabel);
    static constexpr Classes::TSetPropertyProc SetProperty = StdCtrls_TLabel_SetProperty;
    static constexpr Controls::TCreateParamsProc CreateParams = StdCtrls_TLabel_CreateParams;
    static constexpr Controls::TWndProc WndProc = StdCtrls_TLabel_WndProc;
    TAlignment Alignment = taLeftJustify;
    // With AutoSize the window takes the size of its text in its font once it
    // has a window and whenever its text or font changes (a right-justified
    // label keeps its right edge); the streamed size only holds until then.
    bool AutoSize = true;
    explicit TLabel(Classes::TComponent* owner) : TControl(owner) { Width = 65; Height = 13; }
};

}  // namespace StdCtrls
