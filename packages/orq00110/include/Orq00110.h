// Package ORQ00110.bpl: the screens of module 22 (ORQ). Its unit Orq00110
// registers them with Dranvel when the package initialises:
//   ORQ00111  the module's panel (module, user, suite folder, version)
//   ORQ00112  the diagnostics screen: one button per way the program can
//             fail, so that the crash reporter can be seen at work
// The package exports Initialize and Finalize (its unit table).
#pragma once
#include "Controls.h"

#ifdef ORQ_BUILDING_ORQ00110
#define ORQ00110_API __declspec(dllexport)
#define ORQ00110_DATA __declspec(dllexport)
#else
#define ORQ00110_API
#define ORQ00110_DATA __declspec(dllimport)
#endif

namespace Orq00110 { struct TBotao; }
ORQ_CLASS_VAR(ORQ00110_DATA, Orq00110_TBotao);

extern "C" {
ORQ00110_API void Orq00110_Initialization();
ORQ00110_API void Orq00110_Finalization();
ORQ00110_API void REG Orq00110_TBotao_CreateParams(Controls::TControl* self, Controls::TCreateParams& params);
}

namespace Orq00110 {
// A push button (a BUTTON window); OnClick runs when it is pressed.
struct TBotao : Controls::TControl {
    ORQ_CLASS(TBotao, Controls::TControl, Orq00110_TBotao);
    static constexpr Controls::TCreateParamsProc CreateParams = Orq00110_TBotao_CreateParams;
    explicit TBotao(Classes::TComponent* owner) : TControl(owner) { Width = 75; Height = 25; }
};
}  // namespace Orq00110
