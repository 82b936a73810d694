// Whole reports of this program: a known exception raised from a known call
// chain in a worker thread while other threads wait, the hang form, and a
// composition that fails midway.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>

#include "Sysutils.h"
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"
#include "report/BugReport.h"
#include "report/FileNames.h"
#include "report/zarOvuvIraDid.h"
#include "report_fixture.h"

using reporttest::Hex;
using reporttest::Lines;

ORQ_CLASS_VAR(, Test_EFalhaConhecida);
struct EFalhaConhecida : Sysutils::Exception {
    ORQ_CLASS(EFalhaConhecida, Sysutils::Exception, Test_EFalhaConhecida);
    using Exception::Exception;
};
ORQ_IMPLEMENT_CLASS(EFalhaConhecida, Test_EFalhaConhecida);

namespace {
class Environment : public ::testing::Environment {
    void SetUp() override {
        GetSystemTime(&InstallTime);
        ASSERT_EQ(AttachThreadRegistry(), raCreated);
        zarOvuvIraDid_Initialization();
    }
    void TearDown() override { DetachThreadRegistry(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// ---- The failing worker ------------------------------------------------------
// The worker raises from NivelTres, called by NivelDois, called by NivelUm. A
// vectored handler catches the raise in the first pass, while the chain is on
// the stack, and parks the worker there until the report is composed, as the
// dispatcher parks a failing thread while the handling thread reports.
struct TFault {
    HANDLE caught, composed;
    DWORD threadId;
    EXCEPTION_RECORD record;
    CONTEXT context;
    System::TObject* object;
    void* address;
};
TFault g_fault;
volatile int g_sink;

LONG CALLBACK ParkFailingThread(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() != g_fault.threadId || info->ExceptionRecord->ExceptionCode != SYSTEM_EXCEPTION_CODE)
        return EXCEPTION_CONTINUE_SEARCH;
    g_fault.record = *info->ExceptionRecord;
    g_fault.context = *info->ContextRecord;
    g_fault.address = (void*)info->ExceptionRecord->ExceptionInformation[0];
    g_fault.object = (System::TObject*)info->ExceptionRecord->ExceptionInformation[1];
    SetEvent(g_fault.caught);
    WaitForSingleObject(g_fault.composed, INFINITE);
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

extern "C" __attribute__((noinline)) void NivelTres() {
    Sysutils::RaiseNew<EFalhaConhecida>("Falha conhecida\r\nno n\xedvel tr\xeas!!");
}
extern "C" __attribute__((noinline)) void NivelDois() { NivelTres(); g_sink = g_sink + 1; }
extern "C" __attribute__((noinline)) void NivelUm() { NivelDois(); g_sink = g_sink + 1; }

namespace {
DWORD WINAPI FailingWorker(void*) {
    System::TryExcept([] { NivelUm(); }, [](System::TObject*) {});
    return 0;
}

// Creates the worker suspended; the creation address is the return address
// in the creating code, as the thread-creation hook records it.
__attribute__((noinline)) HANDLE StartWorker(uint32_t* creationAddr) {
    *creationAddr = (uint32_t)(uintptr_t)__builtin_return_address(0);
    return CreateThread(nullptr, 0, &FailingWorker, nullptr, CREATE_SUSPENDED, &g_fault.threadId);
}

size_t Find(const std::string& report, const std::string& what) {
    size_t at = report.find(what);
    EXPECT_NE(at, std::string::npos) << "missing: " << what;
    return at;
}
// The body of a thread section: from its heading to the next empty line.
std::string Section(const std::string& report, const std::string& heading) {
    size_t at = report.find("\r\n\r\n" + heading + ":\r\n");
    if (at == std::string::npos) return "";
    size_t end = report.find("\r\n\r\n", at + 4);
    return report.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}
}  // namespace

TEST(ComposeBugReport, ExceptionInAWorkerWhileOtherThreadsWait) {
    reporttest::TWaitingThread named, plain, hidden;
    SetThreadName(named.Id(), "espera A");
    SetThreadName(hidden.Id(), "-");
    g_fault.caught = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_fault.composed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    void* veh = AddVectoredExceptionHandler(1, &ParkFailingThread);
    uint32_t creationAddr = 0;
    HANDLE worker = StartWorker(&creationAddr);
    ASSERT_NE(worker, nullptr);
    // Registered the way the thread-creation hook registers a new thread.
    SetThreadInfo(g_fault.threadId, worker, "", "TTrabalhoThread", creationAddr, GetCurrentThreadId());
    ResumeThread(worker);
    ASSERT_EQ(WaitForSingleObject(g_fault.caught, 20000), WAIT_OBJECT_0);

    std::string report = ComposeBugReport(false, g_fault.object, g_fault.address, g_fault.threadId,
                                          g_fault.context.Esp, g_fault.context.Ebp, false);
    SetEvent(g_fault.composed);
    WaitForSingleObject(worker, 20000);
    CloseHandle(worker);
    RemoveVectoredExceptionHandler(veh);
    CloseHandle(g_fault.caught);
    CloseHandle(g_fault.composed);
    printf("---- report ----\n%s\n---- end ----\n", report.c_str());

    // Header first, its last line directly before the class line.
    EXPECT_EQ(report.substr(0, 20), "data/hora         : ");
    size_t classAt = Find(report, "\r\nvers\xe3o rezEzudar  : 2.7b\r\nclasse do erro    : EFalhaConhecida\r\n");
    EXPECT_NE(report.find("\r\nmensagem de erro  : Falha conhecidano n\xedvel tr\xeas.\r\n\r\n"), std::string::npos);

    std::string me = Hex(GetCurrentThreadId());
    std::string failingHeading = "thread " + Hex(g_fault.threadId) + " (TTrabalhoThread)";
    size_t failingAt = Find(report, "\r\n\r\n" + failingHeading + ":\r\n");
    size_t mainAt = Find(report, "\r\n\r\nmain thread (" + me + "):\r\n");
    size_t namedAt = Find(report, "\r\n\r\nespera A (" + Hex(named.Id()) + "):\r\n");
    size_t plainAt = Find(report, "\r\n\r\nthread " + Hex(plain.Id()) + ":\r\n");
    EXPECT_EQ(report.find(Hex(hidden.Id()) + ":"), std::string::npos) << "a thread named \"-\" is left out";
    size_t modulesAt = Find(report, "\r\n\r\nm\xf3" "dulos:\r\n");
    size_t disasmAt = Find(report, "\r\n\r\ndesassemblando:\r\n");
    EXPECT_LT(classAt, failingAt);
    EXPECT_LT(failingAt, mainAt);
    EXPECT_LT(mainAt, namedAt);
    EXPECT_LT(mainAt, plainAt);
    EXPECT_LT(std::max(namedAt, plainAt), modulesAt);
    EXPECT_LT(modulesAt, disasmAt);

    // The failing thread: the chain innermost first, then the creator line
    // just before the last line, which is the creation address.
    std::string failing = Section(report, failingHeading);
    size_t tres = failing.find("NivelTres"), dois = failing.find("NivelDois"), um = failing.find("NivelUm");
    EXPECT_NE(tres, std::string::npos) << failing;
    EXPECT_LT(tres, dois) << failing;
    EXPECT_LT(dois, um) << failing;
    std::vector<std::string> lines = Lines(failing);
    ASSERT_GE(lines.size(), 4u);
    // Traced from the registers of the raise, not from the thread's own ones
    // (parked in the handler): the raising routine first, its callers right
    // below it, no handler or dispatch frames above them.
    EXPECT_NE(lines[1].find("NivelTres"), std::string::npos) << failing;
    EXPECT_NE(lines[2].find("NivelDois"), std::string::npos) << failing;
    EXPECT_NE(lines[3].find("NivelUm"), std::string::npos) << failing;
    EXPECT_EQ(failing.find("ParkFailingThread"), std::string::npos) << failing;
    EXPECT_EQ(lines[lines.size() - 2], ">> criado por main thread (" + me + ") em:");
    EXPECT_NE(lines.back().find("ExceptionInAWorkerWhileOtherThreadsWait_Test::TestBody"), std::string::npos) << lines.back();
    EXPECT_NE(Section(report, "main thread (" + me + ")").find("TestBody"), std::string::npos);

    // Module rows: base, name column, version column, directory.
    std::string exe = GetModuleFileNameStr(nullptr);
    std::string exeRow = verUduzore::IntToHexEx((uint32_t)(uintptr_t)GetModuleHandleA(nullptr), 8, '0').substr(1) +
                         " " + ExtractFileNameStr(exe) + " ";
    EXPECT_NE(report.find("\r\n" + exeRow), std::string::npos) << exeRow;
    std::string modules = report.substr(modulesAt + 4, disasmAt - modulesAt - 4);
    std::vector<std::string> rows = Lines(modules);
    std::string dir = ExtractFilePathStr(exe);
    dir.pop_back();
    bool exeFound = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][8], ' ') << rows[i];
        if (rows[i].compare(0, exeRow.size(), exeRow) == 0) {
            exeFound = true;
            EXPECT_EQ(rows[i].substr(rows[i].size() - dir.size()), dir);
        }
    }
    EXPECT_TRUE(exeFound);

    // The disassembly marks the instruction at the exception address.
    std::string disasm = report.substr(disasmAt + 4);
    char marked[16];
    wsprintfA(marked, "> %08X", (unsigned)(uintptr_t)g_fault.address);
    EXPECT_NE(disasm.find(marked), std::string::npos) << disasm;
    EXPECT_EQ(report.find("Um erro ocorreu"), std::string::npos);
    EXPECT_NE(report.substr(report.size() - 2), "\r\n");
    SetThreadName(named.Id(), "");
    SetThreadName(hidden.Id(), "");
}

// A fault in a worker (an access violation, not a raise): the failing
// thread's section is traced from the registers of the fault, so the
// faulting routine is the first line and its callers follow it directly,
// whatever the thread does meanwhile (parked in a handler here).
namespace {
struct TAccessFault {
    HANDLE caught, composed;
    DWORD threadId;
    CONTEXT context;
    void* address;
};
TAccessFault g_access;
volatile int* volatile g_nowhere;

LONG CALLBACK ParkFaultingThread(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() != g_access.threadId || info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    g_access.context = *info->ContextRecord;
    g_access.address = info->ExceptionRecord->ExceptionAddress;
    SetEvent(g_access.caught);
    WaitForSingleObject(g_access.composed, INFINITE);
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

extern "C" __attribute__((noinline)) void FalhaTres() { g_sink = *g_nowhere; }
extern "C" __attribute__((noinline)) void FalhaDois() { FalhaTres(); g_sink = g_sink + 1; }
extern "C" __attribute__((noinline)) void FalhaUm() { FalhaDois(); g_sink = g_sink + 1; }

namespace {
DWORD WINAPI FaultingWorker(void*) {
    System::TryExcept([] { FalhaUm(); }, [](System::TObject*) {});
    return 0;
}
}  // namespace

TEST(ComposeBugReport, AFaultIsTracedFromTheRegistersOfTheFault) {
    g_access.caught = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_access.composed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    void* veh = AddVectoredExceptionHandler(1, &ParkFaultingThread);
    HANDLE worker = CreateThread(nullptr, 0, &FaultingWorker, nullptr, CREATE_SUSPENDED, &g_access.threadId);
    ASSERT_NE(worker, nullptr);
    ResumeThread(worker);
    ASSERT_EQ(WaitForSingleObject(g_access.caught, 20000), WAIT_OBJECT_0);
    Sysutils::EAccessViolation* e = System::Create<Sysutils::EAccessViolation>("Viola\xe7\xe3o de acesso");
    std::string report = ComposeBugReport(false, e, g_access.address, g_access.threadId, g_access.context.Esp,
                                          g_access.context.Ebp, false);
    SetEvent(g_access.composed);
    WaitForSingleObject(worker, 20000);
    CloseHandle(worker);
    RemoveVectoredExceptionHandler(veh);
    CloseHandle(g_access.caught);
    CloseHandle(g_access.composed);
    System::Free(e);
    std::string failing = Section(report, "thread " + Hex(g_access.threadId));
    std::vector<std::string> lines = Lines(failing);
    ASSERT_GE(lines.size(), 4u) << report;
    char at[16];
    wsprintfA(at, "%08X", (unsigned)(uintptr_t)g_access.address);
    EXPECT_EQ(lines[1].compare(0, 8, at), 0) << failing;
    EXPECT_NE(lines[1].find("FalhaTres"), std::string::npos) << failing;
    EXPECT_NE(lines[2].find("FalhaDois"), std::string::npos) << "no handler frames above the callers\n" << failing;
    EXPECT_NE(lines[3].find("FalhaUm"), std::string::npos) << failing;
    EXPECT_EQ(failing.find("ParkFaultingThread"), std::string::npos) << failing;
}

namespace {
struct TFrozenRun {
    std::string report;
    DWORD composer = 0;
    static DWORD WINAPI Body(void* p) {
        TFrozenRun* run = (TFrozenRun*)p;
        run->composer = GetCurrentThreadId();
        run->report = ComposeBugReport(true, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false);
        return 0;
    }
};
}  // namespace

TEST(ComposeBugReport, FrozenFormShowsTheHangTextAndTheMainThreadFirst) {
    // A watcher thread composes while the main thread is blocked.
    TFrozenRun run;
    HANDLE t = CreateThread(nullptr, 0, &TFrozenRun::Body, &run, 0, nullptr);
    WaitForSingleObject(t, 30000);
    CloseHandle(t);
    const std::string& r = run.report;
    EXPECT_EQ(r.find("classe do erro"), std::string::npos);
    std::string hang = "\r\nmensagem de erro  : " + CrashReportSettings.frozenMessage.Text() + "\r\n\r\nmain thread (" +
                       Hex(GetCurrentThreadId()) + "):\r\n";
    EXPECT_NE(r.find(hang), std::string::npos) << r;
    // The reporting thread is listed among the others.
    size_t composerAt = r.find("\r\n\r\nthread " + Hex(run.composer) + ":\r\n");
    EXPECT_NE(composerAt, std::string::npos);
    EXPECT_GT(composerAt, r.find(hang));
    EXPECT_EQ(r.find("Um erro ocorreu"), std::string::npos);
}

namespace {
void* g_hookRaiseAddr;
__attribute__((noinline)) dadAdoVuz::TFunctionInfo RaisingDisassembler(const void*, std::string&, const void*, int,
                                                                       bool) {
    g_hookRaiseAddr = __builtin_return_address(0);
    Sysutils::RaiseNew<Sysutils::Exception>("o desassemblador falhou");
}
// Runs out of memory the way composing text does: a string grown beyond
// what the process can have.
volatile size_t g_grown;
__attribute__((noinline)) dadAdoVuz::TFunctionInfo OutOfMemoryDisassembler(const void*, std::string& text,
                                                                           const void*, int, bool) {
    text.assign(0x7FFFFF00u, 'x');
    g_grown = text.size();
    return {};
}
}  // namespace

TEST(ComposeBugReport, RunningOutOfMemoryEndsTheTextWithTheClosingLine) {
    TDisAsmHook saved = DisAsmHook();
    Sysutils::Exception* e = System::Create<Sysutils::Exception>("Sem motivo.");
    DisAsmHook() = &OutOfMemoryDisassembler;
    std::string r = ComposeBugReport(false, e, (void*)&NivelTres, GetCurrentThreadId(), 0, 0, false);
    DisAsmHook() = saved;
    System::Free(e);
    size_t closing = r.find("\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros. $");
    ASSERT_NE(closing, std::string::npos) << r.substr(r.size() > 2000 ? r.size() - 2000 : 0);
    EXPECT_EQ(r.find("\r\n", closing + 4), std::string::npos) << "the closing line is the last";
    EXPECT_LT(r.find("m\xf3" "dulos:"), closing) << "what was composed before stays";
    EXPECT_EQ(r.find("desassemblando"), std::string::npos);
}

TEST(ComposeBugReport, AFailureMidwayEndsTheTextWithTheClosingLine) {
    TDisAsmHook saved = DisAsmHook();
    Sysutils::Exception* e = System::Create<Sysutils::Exception>("Sem motivo.");
    // Late: the module list stays, the closing line follows it with the
    // address of the failure.
    DisAsmHook() = &RaisingDisassembler;
    std::string r = ComposeBugReport(false, e, (void*)&NivelTres, GetCurrentThreadId(), 0, 0, false);
    DisAsmHook() = saved;
    size_t closing = r.find("\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros. $");
    ASSERT_NE(closing, std::string::npos) << r;
    EXPECT_EQ(r.find("\r\n", closing + 4), std::string::npos) << "the closing line is the last";
    EXPECT_NE(r.find("m\xf3" "dulos:"), std::string::npos);
    EXPECT_LT(r.find("m\xf3" "dulos:"), closing);
    EXPECT_NE(r.find("classe do erro    : Exception\r\nmensagem de erro  : Sem motivo.\r\n"), std::string::npos);
    EXPECT_EQ(r.find("desassemblando"), std::string::npos);

    // Early, in the header (the version variable points at nothing): the
    // report still starts with its first line, the header's lines before the
    // failure stay, the thread sections are kept.
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    CrashReportSettings.versionVariable = (uint32_t)(uintptr_t)page;
    r = ComposeBugReport(false, e, (void*)&NivelTres, GetCurrentThreadId(), 0, 0, false);
    CrashReportSettings.versionVariable = 0;
    VirtualFree(page, 0, MEM_RELEASE);
    ASSERT_GE(r.size(), 38u);
    EXPECT_EQ(r.substr(0, 20), "data/hora         : ") << r;
    EXPECT_EQ(r.substr(36, 2), "\r\n") << "the first line is the date and time: " << r.substr(0, 40);
    const size_t executable = r.find("\r\nexecut\xe1vel        : "), classLine = r.find("\r\nclasse do erro    : ");
    EXPECT_NE(executable, std::string::npos) << "the lines before the version stay";
    EXPECT_LT(executable, classLine);
    EXPECT_EQ(r.find("version           : "), std::string::npos);
    EXPECT_EQ(r.find("vers\xe3o rezEzudar  : "), std::string::npos) << "no line after the failure";
    EXPECT_NE(r.find("\r\n\r\nmain thread ("), std::string::npos);
    EXPECT_NE(r.find("\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros. $"), std::string::npos);
    EXPECT_EQ(r.find("m\xf3" "dulos:"), std::string::npos);
    System::Free(e);
}

namespace {
__attribute__((noinline)) void ComposeInHandler(std::string& report) {
    System::TryExcept([] { Sysutils::RaiseNew<EFalhaConhecida>("Mensagem"); },
                      [&](System::TObject*) { report = ComposeBugReport(false, nullptr, nullptr, GetCurrentThreadId(), 0, 0, false); });
}
}  // namespace

TEST(ComposeBugReport, ClassAndMessageLines) {
    CrashReportSettings.reportAllThreads = Off;
    CrashReportSettings.reportModules = Off;
    TDisAsmHook saved = DisAsmHook();
    DisAsmHook() = nullptr;
    struct Case { const char* label; System::TObject* obj; const char* expected; };
    Sysutils::Exception* same = System::Create<Sysutils::Exception>("Exception");
    Sysutils::Exception* dots = System::Create<Sysutils::Exception>("Acabou...!.!");
    const Case cases[] = {
        {"no object", nullptr, "classe do erro    : Unknown\r\n\r\n"},
        {"message equal to the class name", same, "classe do erro    : Exception\r\n\r\n"},
        {"trailing marks", dots, "classe do erro    : Exception\r\nmensagem de erro  : Acabou.\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string r = ComposeBugReport(false, c.obj, nullptr, GetCurrentThreadId(), 0, 0, false);
        EXPECT_NE(r.find("2.7b\r\n" + std::string(c.expected) + "main thread ("), std::string::npos) << c.label << "\n" << r;
        // The failing thread is the main thread: one section, and nothing
        // after it without modules and disassembler.
        EXPECT_EQ(r.find("main thread (", r.find("main thread (") + 1), std::string::npos) << c.label;
    }
    // Without an object, inside an except part: the current exception.
    std::string r;
    ComposeInHandler(r);
    EXPECT_NE(r.find("classe do erro    : EFalhaConhecida\r\nmensagem de erro  : Mensagem.\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("- ??? ($0)"), std::string::npos) << "the address was taken from the raise";
    System::Free(same);
    System::Free(dots);
    DisAsmHook() = saved;
    CrashReportSettings.reportAllThreads = On;
    CrashReportSettings.reportModules = On;
}

// Code outside every module (no symbol table, no exports): the routine's
// start is unknown, and the disassembly still shows the instructions before
// the fault, found backwards from it, with or without the option.
TEST(ComposeBugReport, DisassemblyWithoutTheRoutineStartShowsTheInstructionsBefore) {
    unsigned char* code = (unsigned char*)VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    ASSERT_NE(code, nullptr);
    for (int i = 0; i < 40; ++i) {  // mov eax,0x11223344
        const unsigned char mov[5] = {0xB8, 0x44, 0x33, 0x22, 0x11};
        memcpy(code + 5 * i, mov, 5);
    }
    unsigned char* fault = code + 5 * 30;
    fault[0] = 0x8B, fault[1] = 0x00;  // mov eax,[eax]
    for (int i = 2; i < 64; ++i) fault[i] = 0x90;
    CrashReportSettings.reportAllThreads = Off;
    CrashReportSettings.reportModules = Off;
    Sysutils::Exception* e = System::Create<Sysutils::Exception>("Sem motivo.");
    for (TSettingBool option : {On, Off}) {
        CrashReportSettings.disassemblyOption = option;
        std::string r = ComposeBugReport(false, e, fault, GetCurrentThreadId(), 0, 0, false);
        const std::string heading = "\r\n\r\ndesassemblando:\r\n";
        size_t at = r.find(heading);
        ASSERT_NE(at, std::string::npos) << r;
        std::vector<std::string> lines = Lines(r.substr(at + heading.size()));
        size_t marked = 0;
        while (marked < lines.size() && lines[marked].compare(0, 2, "> ") != 0) ++marked;
        ASSERT_LT(marked, lines.size()) << r;
        EXPECT_EQ(marked, (size_t)CrashReportSettings.disassemblyCount) << r.substr(at);
        for (size_t k = 0; k < marked; ++k) {
            char address[16];
            wsprintfA(address, "  %08X  B8 ", (unsigned)(uintptr_t)(fault - 5 * (marked - k)));
            EXPECT_EQ(lines[k].compare(0, strlen(address), address), 0) << lines[k];
        }
        EXPECT_EQ(lines.size(), marked + 1 + CrashReportSettings.disassemblyCount) << r.substr(at);
    }
    CrashReportSettings.disassemblyOption = On;
    CrashReportSettings.reportAllThreads = On;
    CrashReportSettings.reportModules = On;
    System::Free(e);
    VirtualFree(code, 0, MEM_RELEASE);
}
