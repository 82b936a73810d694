// The one entry into the crash reporter: every interception hook and the hang
// watcher hand a problem to DispatchException, which passes a 36-byte request
// to the handling thread and waits until it is done.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>
#include "process/CrashConstants.h"

namespace System { struct TObject; }

#pragma pack(push, 4)
struct TExceptionRequest {
    HANDLE DoneEvent;             // manual-reset event set when done; 0 in the stop request
    DWORD ThreadId;               // the reporting thread
    uint8_t Frozen;               // 1: a hang of the main thread, 0: an exception
    uint8_t Pad1[3];
    System::TObject* ExceptObject;
    void* ExceptAddr;
    uint8_t CanContinue;          // 1: the program can go on after it
    uint8_t Pad2[3];
    DWORD ExceptEsp;              // 0: unknown
    DWORD ExceptEbp;              // 0: unknown
    std::string* ReportOut;       // receives the report in web-extension mode; nil: none
};
#pragma pack(pop)
static_assert(sizeof(TExceptionRequest) == 36, "a request is 36 bytes");

// Reports a problem and returns when it has been handled (the box closed, or
// at once for what is not reported). Any thread may call it; the main thread
// keeps dispatching its messages while it waits. Never raises.
void DispatchException(bool frozen, System::TObject* exceptObject, void* exceptAddr, bool canContinue,
                       DWORD exceptEsp, DWORD exceptEbp, std::string* reportOut);

// The flow for one request, in the calling thread (the handling thread, or
// the reporting thread when no event can be used). Never raises.
void ProcessException(const TExceptionRequest& request);

// The times of the ten most recent reported problems, whole seconds since
// 1601-01-01 UTC, slot 0 the newest, 0 = empty. Changed only while a request
// is processed.
extern int64_t ExceptionTimes[ExceptionHistorySize];
int64_t NowInSeconds();
// 0 never, 1 always; n > 1 (unsigned): the ten most recent problems all
// happened within the last n seconds.
bool AutoRuleMet(int32_t value);
// FNINIT, then the control word 0x1332.
void ReinitFpu();

// Set at installation when a web-extension entry is configured.
extern bool webExtensionMode;

bool StartHandlingThread();
void StopHandlingThread();
