// savekill_case: a program with the whole crash path (unit table, freeze,
// report, save) whose one problem is saved into a report file that the save
// has to cut; its parent (savekill_test.cpp) ends it at a random moment of
// that save.
//
//   savekill_case FILE LIMIT TAG FREEZE STARTED SAVED EXITUS CLOCK
//     FILE     the report file (the parent prepares it at its limit)
//     LIMIT    reportFileMaxSize
//     TAG      goes into the exception's message as "<<TAG>>"
//     FREEZE   freezeThreads, 0 or 1
//     STARTED  name of an event set LeadUs before the save begins (the parent
//              wakes and calls TerminateProcess with some delay of its own)
//     SAVED    name of an event set when the save has returned
//     EXITUS   0: wait for the end (or the parent's TerminateProcess); N > 0:
//              a second thread calls ExitProcess(7) N microseconds after
//              STARTED was set
//     CLOCK    name of a 24-byte file mapping: the performance counter when the
//              save began, when it returned and when ExitProcess is called
// Exit code 0 once the save returned true, 1 when it returned false.
#include <windows.h>
#include <stdlib.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "unit/CrashReporterUnit.h"
#include "flow/FlowRoutines.h"
#include "dozEduva.h"
#include "durOvivaVavez.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "zivOzedo.h"

TCrashReportSettings CrashReportSettings = [] {
    TCrashReportSettings s = DefaultCrashReportSettings();
    s.showBox = Off;
    s.autoSave = On;
    s.consoleOutput = Off;
    s.disassemblyOption = Off;
    return s;
}();

namespace {

HANDLE Started, Saved, ExitGo;
volatile LONGLONG* Clock;  // began, returned, exiting

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

const LONG LeadUs = 2000;

void SpinUs(LONG us) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const LONGLONG t0 = Now();
    while ((Now() - t0) * 1000000 / f.QuadPart < us) {
    }
}
LONG ExitAfterUs;
volatile LONG SavedOk = -1;

bool (*RealSave)(const std::string&, HWND, bool);

bool SignalledSave(const std::string& report, HWND owner, bool automatic) {
    SetEvent(Started);
    if (ExitGo) SetEvent(ExitGo);
    SpinUs(LeadUs);
    Clock[0] = Now();
    bool ok = RealSave(report, owner, automatic);
    Clock[1] = Now();
    InterlockedExchange(&SavedOk, ok ? 1 : 0);
    SetEvent(Saved);
    return ok;
}

// Ends the process from inside, a set time after the save began: what a
// program's own thread does while the report is written when nothing
// freezes it.
DWORD WINAPI Exiter(void*) {
    WaitForSingleObject(ExitGo, INFINITE);
    SpinUs(ExitAfterUs);
    Clock[2] = Now();
    ExitProcess(7);
}

void CaseUnitInit() {
    if (__argc < 9) ExitProcess(90);
    TCrashReportSettings& s = CrashReportSettings;
    s.reportFileName.Assign(std::string(__argv[1]));
    s.reportFileMaxSize = (int32_t)strtoul(__argv[2], nullptr, 10);
    s.freezeThreads = atoi(__argv[4]) != 0;
    Started = OpenEventA(EVENT_MODIFY_STATE, FALSE, __argv[5]);
    Saved = OpenEventA(EVENT_MODIFY_STATE, FALSE, __argv[6]);
    HANDLE clock = OpenFileMappingA(FILE_MAP_WRITE, FALSE, __argv[8]);
    Clock = clock ? (volatile LONGLONG*)MapViewOfFile(clock, FILE_MAP_WRITE, 0, 0, 24) : nullptr;
    if (!Started || !Saved || !Clock) ExitProcess(91);
    ExitAfterUs = atol(__argv[7]);
    RealSave = FlowRoutines.Save;
    FlowRoutines.Save = SignalledSave;
}
void CaseUnitFinal() {}

const TUnitEntry units[] = {
    {System_Initialization, System_Finalization},
    {verUduzore_Initialization, verUduzore_Finalization},
    {vuzAzore_Initialization, vuzAzore_Finalization},
    {durOvivaVavez_Initialization, durOvivaVavez_Finalization},
    {zivOzedo_Initialization, zivOzedo_Finalization},
    {dozEduva_Initialization, dozEduva_Finalization},
    {CaseUnitInit, CaseUnitFinal},
    {CrashReporter_Initialization, CrashReporter_Finalization},
};
const TUnitTable unitTable = {sizeof units / sizeof units[0], units};

int REG RaiseTagged(void*) {
    Sysutils::RaiseNew<Sysutils::Exception>("Falha durante o corte <<" + std::string(__argv[3]) + ">>");
}

}  // namespace

int main() {
    System::TExceptionRegistration topLevel;
    System_StartExe(&unitTable, &topLevel);
    if (ExitAfterUs > 0) {
        ExitGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, Exiter, nullptr, 0, nullptr));
    }
    DWORD id;
    HANDLE worker = System_BeginThread(nullptr, 0, RaiseTagged, nullptr, 0, &id);
    WaitForSingleObject(Saved, 60000);
    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    System_Halt0(SavedOk == 1 ? 0 : 1);
}
