// Unit Frmpadr00000bpl of package _frm.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_FRM
#define FRM_API __declspec(dllexport)
#else
#define FRM_API
#endif
extern "C" {
FRM_API void Frmpadr00000bpl_Initialization();
FRM_API void Frmpadr00000bpl_Finalization();
}
