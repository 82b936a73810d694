// Declarations shared by the files of _rtl.bpl only.
#pragma once
#include "System.h"

namespace Rtl {
// The EOutOfMemory object raised when GetMem fails; made at its first use,
// never freed (TObject.Free leaves it alone).
System::TObject* ReserveOutOfMemory();
// The thread-local slot of Sysutils_GetExceptionObject's state (Sysutils.cpp).
extern DWORD MakingTlsIndex;
// A thread-local slot's value, and setting it, keeping the last error:
// TlsGetValue clears it, and handlers run between a failing call and its
// caller's GetLastError.
inline void* TlsValue(DWORD index) {
    DWORD error = GetLastError();
    void* value = TlsGetValue(index);
    SetLastError(error);
    return value;
}
inline void SetTlsValue(DWORD index, void* value) {
    DWORD error = GetLastError();
    TlsSetValue(index, value);
    SetLastError(error);
}
// Registers an exception registration record on the calling thread's chain / removes the innermost one.
inline System::TExceptionRegistration* ChainHead() {
    System::TExceptionRegistration* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}
inline void SetChainHead(System::TExceptionRegistration* r) { __asm__ volatile("movl %0, %%fs:0" : : "r"(r) : "memory"); }
inline void Register(System::TExceptionRegistration* r, void* handler) {
    r->Handler = handler;
    r->Next = ChainHead();
    SetChainHead(r);
}
// RtlUnwind of the calling thread's chain up to (not including) frame, then
// back to the caller; EBX, ESI and EDI are kept (Raise.cpp).
void UnwindTo(void* frame, EXCEPTION_RECORD* record);
// Text of n in hexadecimal, upper case, at least `digits` digits.
std::string Hex(unsigned long n, int digits);
// Replaces the first occurrence of placeholder (two characters) in text with
// value; without one, value is put at the start.
void ReplaceFirst(std::string& text, const char* placeholder, const std::string& value);
}  // namespace Rtl

extern "C" {
// Runs the units' finalisations (the executable's unit table), innermost
// last initialised first. Written in assembly (Startup.cpp).
void FinalUnits();
// The run-time library's top-level exception handler (a system exception handler).
EXCEPTION_DISPOSITION __cdecl System_TopLevelHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                     void* dispatcher);
// Removes the innermost raise frame from the calling thread's list; nil when empty.
System::TRaiseFrame* RtlPopRaiseFrame();
}
