// A run-time package whose unit initialisation raises, for LoadPackage.
#include "Sysutils.h"

extern "C" __declspec(dllexport) void Initialize() {
    System_Write0CString("package initialising\r\n");
    Sysutils::RaiseNew<Sysutils::Exception>("package init failed");
}
extern "C" __declspec(dllexport) void Finalize() { System_Write0CString("package finalised\r\n"); }
