// The exception box's actions (box/BoxActions.h) wired to the crash
// reporter's routines: the flow's automatic rules, the delivery's saving,
// printing and mailing, restart and close, and the hang watcher's probe.
#include "box/BoxActions.h"

#include "flow/FreezeWatch.h"
#include "flow/HandlingFlow.h"
#include "flow/Restart.h"
#include "delivery/MailBugReport.h"
#include "delivery/SaveAndPrint.h"

namespace {
void Mail(const std::string& report, const std::string& screenshot, HWND owner, bool silent) {
    MailBugReport(report, screenshot, owner, silent);
}
}  // namespace

TBoxActions BoxActions = {
    AutoRuleMet, SaveBugReport, PrintBugReport, Mail, RestartProgram, CloseProgram, PostFreezeProbe,
};
