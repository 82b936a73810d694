/*
 * Fills the table of function pointers for handling a report: composing, saving, mailing and
 * presenting it, pausing the hang watch, closing or restarting.
 */
#include "core/FlowRoutines.h"

#include "box/Presentation.h"
#include "core/FreezeWatch.h"
#include "core/Restart.h"
#include "core/Threads.h"
#include "delivery/SaveAndPrint.h"
#include "report/BugReport.h"

namespace {
void Compose(bool frozen, System::TObject* obj, void* addr, DWORD tid, DWORD esp, DWORD ebp, bool progress,
             std::string& report) {
    ComposeBugReport(frozen, obj, addr, tid, esp, ebp, progress, report);
}
}  // namespace

// The initialisers are positional, so their order must follow the fields of TFlowRoutines.
TFlowRoutines FlowRoutines = {
    Compose, FreezeStep,
    SaveBugReport,
    MailBugReport,
    PresentException,
    PauseFreezeWatch, ResetFreezeWatchCounter,
    CloseProgram, RestartProgram,
};
