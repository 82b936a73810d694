// Unit Geral of package _ger.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_GER
#define GER_API __declspec(dllexport)
#else
#define GER_API
#endif
extern "C" {
GER_API void Geral_Initialization();
GER_API void Geral_Finalization();
}
