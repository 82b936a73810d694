// Unit Orq00110 of package ORQ00110.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_ORQ00110
#define ORQ00110_API __declspec(dllexport)
#else
#define ORQ00110_API
#endif
extern "C" {
ORQ00110_API void Orq00110_Initialization();
ORQ00110_API void Orq00110_Finalization();
}
