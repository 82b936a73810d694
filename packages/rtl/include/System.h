// Unit System of package _rtl.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_RTL
#define RTL_API __declspec(dllexport)
#else
#define RTL_API
#endif
extern "C" {
// One unit of a unit table: its initialisation and finalisation (either may be null).
struct TUnitEntry { void (*Init)(); void (*Final)(); };
struct TUnitTable { int Count; const TUnitEntry* Units; };

// Runs the initialisations of the table's units in table order.
RTL_API void System_StartExe(const TUnitTable* table);
// Finalises the initialised units in reverse order and ends the process.
RTL_API __attribute__((noreturn)) void System_Halt0(int exitCode);
RTL_API void System_Initialization();
RTL_API void System_Finalization();
}
