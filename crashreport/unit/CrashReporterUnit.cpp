// Installation and removal of the crash reporter.
#include "unit/CrashReporterUnit.h"

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"
#include "box/BoxResources.h"
#include "process/CrashThreads.h"
#include "process/PlatformCalls.h"
#include "durOvivaVavez.h"
#include "flow/FreezeWatch.h"
#include "flow/GuardianLink.h"
#include "flow/HandlingFlow.h"
#include "process/HeapCheck.h"
#include "flow/LastWords.h"
#include "flow/Restart.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "delivery/SmtpPassword.h"
#include "hooks/LastChanceFilter.h"
#include "hooks/RuntimeHooks.h"
#include "install/Patching.h"
#include "install/ThreadHooks.h"
#include "settings/CrashReportSettings.h"
#include "vuzAzore.h"

TInstallRoutines InstallRoutines = {
    InstallRuntimeHooks,
    StartHandlingThread,
    InstallThreadHooks,
    InstallLastChanceFilter,
    StartFreezeWatch,
    RestorePatches,
    StopFreezeWatch,
    RemoveThreadHooks,
    RemoveLastChanceFilter,
    StopHandlingThread,
};

namespace {

TCrashReportSettings& S() { return CrashReportSettings; }

void Relocate(TSettingAddress& address) {
    if (address != 0) address += (TSettingAddress)(uintptr_t)ReporterModule();
}

[[noreturn]] void FatalRegistryMessage(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), "rezEzudar", MB_OK);
    ExitProcess(CrashReporterFailedExitCode);
}

}  // namespace

bool InstallationGateOpen() { return (S().enabled && S().hookRuntime) || S().freezeTimeout > 0; }

void InstallCrashReporter() {
    if (!InstallationGateOpen()) return;
    GetSystemTime(&InstallTime);
    if (!S().smtpPassword.Empty())
        S().smtpPassword.Assign(
            DecipherSmtpPassword(S().smtpPassword.Text(), S().smtpAccount.Text(), S().smtpServer.Text()));

    switch (AttachThreadRegistry()) {
        case raNoMapping: FatalRegistryMessage("internal error");
        case raNoView: FatalRegistryMessage("internal error. please notify " + S().mailAddress.Text());
        default: break;
    }

    // The module-relative addresses become absolute only here, inside the
    // open gate: a closed gate leaves them 0, so nothing reads through an
    // offset that was never relocated.
    LoadSettingsAddresses(S());
    Relocate(S().versionVariable);
    Relocate(S().screenshotRoutine);

    // Kept for the life of the process: blocks drawn from it may outlive
    // the crash reporter.
    CreateReserveHeap();
    PrepareLastWords();
    // What the crash path would otherwise look up or load from resources
    // while other threads are frozen (the loader's lock): the system's
    // routines (the registry's attach looked them up), the box's cursors,
    // icon and glyphs, the progress indicator's window class.
    PreparePlatformCalls();
    if (S().showBox) {
        PrepareBoxResources();
        durOvivaVavez::PrepareProgressBar();
    }
    const TInstallRoutines& r = InstallRoutines;
    if (S().enabled && S().hookRuntime && r.InstallRuntimeHooks) r.InstallRuntimeHooks();
    if (r.StartHandlingThread) r.StartHandlingThread();
    if (S().enabled && r.InstallThreadHooks) r.InstallThreadHooks();
    // After the handling thread exists: the filter reports through it.
    if (S().enabled && r.InstallLastChanceFilter) r.InstallLastChanceFilter();
    if (S().freezeTimeout > 0 && r.StartFreezeWatch) r.StartFreezeWatch();
    // The program may end at once (a halt in its first unit): not while one
    // of the threads started above is still in its start-up.
    WaitForOwnThreads();
    // Last: the block names the handling thread. Not waited for; without
    // its program beside the executable nothing happens.
    if (S().enabled) StartGuardian();
}

void RemoveCrashReporter() {
    if (!InstallationGateOpen()) return;
    StopGuardian();
    const TInstallRoutines& r = InstallRoutines;
    if (r.RestorePatches) System::TryExcept([&] { r.RestorePatches(); }, [](System::TObject*) { NoteSwallowedFault(npRestorePatches); });
    if (r.StopFreezeWatch) r.StopFreezeWatch();
    if (r.RemoveThreadHooks) r.RemoveThreadHooks();
    // Before the handling thread goes: nothing may be dispatched to it after.
    if (r.RemoveLastChanceFilter) r.RemoveLastChanceFilter();
    if (r.StopHandlingThread) r.StopHandlingThread();
    DetachThreadRegistry();
    ClearExemptThreads();
    // No request is handled any more: the notes left go out now.
    WriteCrashNotesToDebugger();
}

void CrashReporter_Initialization() {
    System_IsMultiThread = true;
    vuzAzore::InitTryExceptFinally();
    AcceptRestart();
    InstallCrashReporter();
}

void CrashReporter_Finalization() {
    System::TryExcept([] { RemoveCrashReporter(); }, [](System::TObject*) { NoteSwallowedFault(npRemoval); });
    WriteCrashNotesToDebugger();
    FrozenThreadIds.clear();
    FrozenThreadIds.shrink_to_fit();
    ClearExemptThreads();
}
