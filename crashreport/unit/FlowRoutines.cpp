// The wiring of the handling flow: its table of collaborators filled with the
// real routines of the report, saving, mailing, the box and the hang watcher.
#include "flow/FlowRoutines.h"

#include "box/Presentation.h"
#include "flow/FreezeWatch.h"
#include "flow/Restart.h"
#include "process/Threads.h"
#include "delivery/MailBugReport.h"
#include "delivery/SaveAndPrint.h"
#include "report/BugReport.h"

namespace {
void Compose(bool frozen, System::TObject* obj, void* addr, DWORD tid, DWORD esp, DWORD ebp, bool progress,
             std::string& report) {
    ComposeBugReport(frozen, obj, addr, tid, esp, ebp, progress, report);
}
}  // namespace

TFlowRoutines FlowRoutines = {
    Compose, FreezeStep,
    SaveBugReport,
    MailBugReport,
    PresentException,
    PauseFreezeWatch, ResetFreezeWatchCounter,
    CloseProgram, RestartProgram,
};
