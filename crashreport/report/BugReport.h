// Composing the bug report: the one plain text (code page 1252, CR LF line
// breaks) that every presentation and delivery of a problem carries.
//
// The report is, in order: the header (ReportHeader.h); the exception's class
// and message lines, or the hang message; one section per thread with its
// stack trace (the failing thread first, then the main thread, then by
// setting every other thread); by setting the module list; the disassembly
// around the fault when a disassembler is linked in (DisAsmHook); and, only
// when composing failed, a closing error line.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

#include "dadAdoVuz.h"
#include "durOvivaVavez.h"
#include "settings/CrashReportSettings.h"

namespace System { struct TObject; }

// The disassembler of the report: ParseFunctionEx's form. Empty unless the
// unit zarOvuvIraDid was initialised; then the report ends with a disassembly.
// It lives in the settings record's run-time field disAsmHook.
typedef dadAdoVuz::TFunctionInfo (*TDisAsmHook)(const void* start, std::string& text, const void* exceptAddr,
                                                int disassemblyCount, bool disassemblyOption);
inline TDisAsmHook& DisAsmHook() { return *reinterpret_cast<TDisAsmHook*>(&CrashReportSettings.disAsmHook); }

// Composes the report into `report` (cleared first).
//   frozen        the report is for a hang of the main thread, not an exception
//   exceptObject  the exception object; nil: the calling thread's current one, if any
//   exceptAddr    where it was raised; nil: the calling thread's current one, if any
//   threadId      the failing thread (0: none, as in the trace export)
//   exceptEsp/Ebp the failing thread's stack and frame pointers at the
//                 exception (0: take them from its context)
//   showProgress  show the stack tracer's progress indicator meanwhile
// Never raises: a failure ends the text with "Um erro ocorreu durante a
// composi\xe7\xe3o do relat\xf3rio de erros." (and the address of the failure
// when known), keeping what was composed before it; a failure before the
// header was placed still gets the header (when it can be made) in front.
// Takes no lock but the thread registry's, once per report for at most 50 ms.
// Waits for nothing without a bound: the threads the freeze keeps suspended
// are traced from what it recorded of them (FindFrozenThread), any other
// thread's registers are read within kContextReadMs (ThreadContext.h) or its
// section keeps the provisional body "- ???".
void ComposeBugReport(bool frozen, System::TObject* exceptObject, void* exceptAddr, DWORD threadId,
                      DWORD exceptEsp, DWORD exceptEbp, bool showProgress, std::string& report);
inline std::string ComposeBugReport(bool frozen, System::TObject* exceptObject, void* exceptAddr, DWORD threadId,
                                    DWORD exceptEsp, DWORD exceptEbp, bool showProgress) {
    std::string report;
    ComposeBugReport(frozen, exceptObject, exceptAddr, threadId, exceptEsp, exceptEbp, showProgress, report);
    return report;
}

// The display name of a thread for the report: "name ($1A4)" for a thread
// registered with a name, "thread $1A4" otherwise (followed by " (TClass)"
// when the registry knows the class of its thread object); "" for a thread
// registered as "-" unless forced. creationAddr and creatorTid receive the
// registry's creator data (0 when unknown). When the registry does not exist
// or its lock is not free within 50 ms: "thread $1A4" and nothing else.
// Never raises.
std::string GetThreadName(DWORD threadId, bool forced, uint32_t* creationAddr = nullptr,
                          uint32_t* creatorTid = nullptr);

// The thread's stack pointer, stack top (end of the stack region holding the
// stack pointer), instruction pointer and frame pointer; false when the
// thread cannot be opened, its context not read in time or its stack region
// not found. A thread the freeze keeps: what the freeze recorded. The calling
// thread: its own registers. Any other: read by a register reader within
// kContextReadMs.
struct TThreadStackInfo {
    uint32_t StackPointer, StackTop, InstructionPointer, FramePointer;
};
bool GetThreadStackInfo(DWORD threadId, TThreadStackInfo& info);

// The closing line of a report whose composition failed (without address).
extern const char* const ComposeErrorText;
