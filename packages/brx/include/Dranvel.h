// Unit Dranvel of package _brx.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_BRX
#define BRX_API __declspec(dllexport)
#else
#define BRX_API
#endif
extern "C" {
BRX_API void Dranvel_Initialization();
BRX_API void Dranvel_Finalization();
}
