// The collaborators of the handling flow, one table: the real routines by
// default (filled in unit/FlowRoutines.cpp, above everything they reach),
// replaced by tests (an in-process test must not end itself through
// CloseProgram) and by the bench (the report stubbed). An entry that is nil
// is skipped.
#pragma once
#include <windows.h>
#include <string>

#include "delivery/MailOutcome.h"
#include "process/Threads.h"

namespace System { struct TObject; }

struct TFlowRoutines {
    void (*Compose)(bool frozen, System::TObject* exceptObject, void* exceptAddr, DWORD threadId, DWORD exceptEsp,
                    DWORD exceptEbp, bool showProgress, std::string& report);
    void (*Freeze)(TFreezeStep step);
    bool (*Save)(const std::string& report, HWND owner, bool automatic);
    MailOutcome (*Mail)(const std::string& report, const std::string& screenshot, HWND owner, bool silent);
    void (*Present)(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                    const std::string& screenshot, bool canContinue);
    void (*PauseWatch)(bool pause);
    void (*ResetWatch)();
    void (*Close)();
    void (*Restart)();
};
extern TFlowRoutines FlowRoutines;
