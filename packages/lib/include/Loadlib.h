// Unit Loadlib of package _lib.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_LIB
#define LIB_API __declspec(dllexport)
#else
#define LIB_API
#endif
extern "C" {
LIB_API void Loadlib_Initialization();
LIB_API void Loadlib_Finalization();
}
