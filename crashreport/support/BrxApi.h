// Export and import of the support units' routines and data of _brx.bpl.
// Routines are declared without dllimport on the import side, so that calls
// go through the caller's import stub (jmp [slot]); data needs dllimport.
#pragma once
#ifdef ORQ_BUILDING_BRX
#define BRX_API __declspec(dllexport)
#define BRX_DATA __declspec(dllexport)
#else
#define BRX_API
#define BRX_DATA __declspec(dllimport)
#endif
