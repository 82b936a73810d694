// A recording stand-in for DispatchException, linked into the thread-hook
// test programs in place of the handling flow: it notes each call and the
// exception the calling thread is handling at that moment.
#pragma once
#include <windows.h>
#include <string>

struct TDispatchCall {
    DWORD ThreadId;
    bool Frozen;
    void* ExceptObject;
    void* ExceptAddr;
    bool CanContinue;
    DWORD ExceptEsp, ExceptEbp;
    std::string* ReportOut;
    std::string CurrentClass;  // class of the thread's current exception ("" when none)
};

// The calls so far, and a copy of the last one.
LONG DispatchCount();
TDispatchCall LastDispatch();
