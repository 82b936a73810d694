// Reports composed in a damaged process. Each row of the table damages a
// child process of this program in one way (an exception object, the class
// chain, the thread registry, a guard page, a thread's name) and has it
// compose a report of a raised exception; the parent waits for the child
// within a time limit and checks what it wrote: the child ends normally, the
// report comes whole (or ends with the closing error line), and says what
// the row expects.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "Sysutils.h"
#include "ProcessView.h"
#include "System.h"
#include "process/CrashHelpers.h"
#include "process/ThreadRegistry.h"
#include "report/BugReport.h"
#include "../crashreport/report_fixture.h"

using reporttest::Lines;

namespace {

// ---- The child's side ----------------------------------------------------------

// What a child reports besides the report: "key=value" lines.
std::string g_facts;
void Fact(const char* key, unsigned long value) {
    char buf[96];
    wsprintfA(buf, "%s=%lu\r\n", key, value);
    g_facts += buf;
}

// A class record made by hand, as a damaged or foreign module could hold one.
struct TFakeClass {
    System::TClassHeader Header;
    void* Slots[4];
    System::TClass Var;  // the variable the parent reference points to
    System::TClass Ref() const { return &Slots[0]; }
};
void MakeClass(TFakeClass& c, const unsigned char* name, const TFakeClass* parent) {
    memset(&c, 0, sizeof c);
    c.Header.ClassName = name;
    c.Header.InstanceSize = 8;
    c.Var = c.Ref();
    c.Header.Parent = parent ? &parent->Var : nullptr;
}

// An exception object whose message fields are set by hand (pointer, length).
System::TObject* MessageObject(const char* text, uint32_t length) {
    auto* e = static_cast<Sysutils::Exception*>(System_GetMem(sizeof(Sysutils::Exception)));
    e->ClassType = Sysutils_Exception;
    uint32_t* fields = reinterpret_cast<uint32_t*>(&e->Message);
    fields[0] = (uint32_t)(uintptr_t)text;
    fields[1] = length;
    return e;
}

TThreadRegistryEntry* NewEntry(DWORD id, const char* name, HANDLE handle) {
    auto* e = (TThreadRegistryEntry*)LocalAlloc(LMEM_ZEROINIT, sizeof(TThreadRegistryEntry));
    e->ThreadId = id;
    e->Name = (char*)LocalAlloc(LMEM_ZEROINIT, strlen(name) + 1);
    strcpy(e->Name, name);
    e->CreatorText = (char*)LocalAlloc(LMEM_ZEROINIT, 1);
    e->Handle = handle;
    return e;
}

unsigned RegistryLength() {
    unsigned n = 0;
    WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
    for (TThreadRegistryEntry* e = ThreadRegistry->Head; e && n < 100000; e = e->Next) ++n;
    ReleaseMutex(ThreadRegistry->ListMutex);
    return n;
}

bool HasGuard(const void* p) {
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && (mbi.Protect & PAGE_GUARD);
}

DWORD WINAPI EndAtOnce(void*) { return 0; }
DWORD WINAPI Park(void* stop) {
    WaitForSingleObject((HANDLE)stop, INFINITE);
    return 0;
}
DWORD WINAPI RegisterLate(void*) {
    SetThreadName(GetCurrentThreadId(), "registrada depois");
    return 0;
}

// Counts the exception objects the run-time library makes of system
// exceptions (each one costs the module's file name, texts, allocations).
System::TObject*(REG* g_makeObject)(EXCEPTION_RECORD*);
volatile LONG g_objectsMade;
System::TObject* REG CountingObjProc(EXCEPTION_RECORD* record) {
    InterlockedIncrement(&g_objectsMade);
    return g_makeObject(record);
}

// Counts the faults met (first chance), to show that the case meets some.
volatile LONG g_faults;
LONG CALLBACK CountFaults(EXCEPTION_POINTERS* info) {
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == STATUS_ACCESS_VIOLATION || code == STATUS_GUARD_PAGE_VIOLATION) InterlockedIncrement(&g_faults);
    return EXCEPTION_CONTINUE_SEARCH;
}

// A stack of garbage for the tracer: addresses of released, reserved and
// guarded memory, and a frame chain that leads into them.
uint32_t g_garbage[4096];
void FillGarbage() {
    char* released = (char*)VirtualAlloc(nullptr, 0x10000, MEM_COMMIT, PAGE_READWRITE);
    VirtualFree(released, 0, MEM_RELEASE);
    char* reserved = (char*)VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    char* guarded = (char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    const uint32_t code = (uint32_t)(uintptr_t)&EndAtOnce;
    for (unsigned i = 0; i < 4096; ++i) {
        const uint32_t pick[] = {(uint32_t)(uintptr_t)released + 0x40 * (i % 64), (uint32_t)(uintptr_t)reserved + 8 * i,
                                 (uint32_t)(uintptr_t)guarded + 4 * (i % 1024), code + 1 + i % 50};
        g_garbage[i] = pick[i % 4];
    }
}

// Sets up the damaged state of one case; returns the exception object to
// report (nil: a plain exception of the class Exception).
System::TObject* Damage(const std::string& name) {
    static TFakeClass a, b, c;
    static HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (name == "huge_message") {
        // A length field far beyond the text: 64 KiB of it are shown, marked as cut.
        char* text = (char*)VirtualAlloc(nullptr, 256 * 1024, MEM_COMMIT, PAGE_READWRITE);
        memset(text, 'A', 256 * 1024);
        return MessageObject(text, 0x7FFFFFF0);
    }
    if (name == "message_past_its_memory") {
        // A length that runs past the end of the text's memory: what can be read.
        char* text = (char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE);
        memset(text, 'B', 0x1000);
        return MessageObject(text + 0x800, 0x10000);
    }
    if (name == "message_unreadable") return MessageObject((const char*)0x00001234, 40);
    if (name == "class_loops_on_itself") {
        MakeClass(a, (const unsigned char*)"\x06TCiclo", nullptr);
        a.Header.Parent = &a.Var;
        void** obj = (void**)System_GetMem(8);
        obj[0] = (void*)a.Ref();
        return (System::TObject*)obj;
    }
    if (name == "class_loop_of_three") {
        MakeClass(a, (const unsigned char*)"\x07TCicloA", nullptr);
        MakeClass(b, (const unsigned char*)"\x07TCicloB", nullptr);
        MakeClass(c, (const unsigned char*)"\x07TCicloC", nullptr);
        a.Header.Parent = &b.Var;
        b.Header.Parent = &c.Var;
        c.Header.Parent = &b.Var;
        void** obj = (void**)System_GetMem(8);
        obj[0] = (void*)a.Ref();
        return (System::TObject*)obj;
    }
    if (name == "class_name_with_line_breaks") {
        MakeClass(a, (const unsigned char*)"\x12" "EForja\r\n\r\nforjada:", nullptr);
        void** obj = (void**)System_GetMem(8);
        obj[0] = (void*)a.Ref();
        return (System::TObject*)obj;
    }
    if (name == "object_in_guard_page") {
        // The object lies in a guard page (as on another thread's stack): the
        // composer's reads must leave the guard in place, and so must the
        // run-time library's guard.
        char* page = (char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE);
        char* other = (char*)VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(page, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old);
        VirtualProtect(other, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old);
        bool caught = System::TryExcept(
            [&] {
                volatile char x = other[16];
                (void)x;
            },
            [](System::TObject*) {});
        Fact("rtl_caught", caught);
        Fact("rtl_guard_kept", HasGuard(other));
        return (System::TObject*)page;
    }
    if (name == "registry_loop") {
        DWORD id;
        CreateThread(nullptr, 0, Park, stop, 0, &id);
        SetThreadName(id, "trabalhadora");
        WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
        TThreadRegistryEntry* last = ThreadRegistry->Head;
        while (last->Next) last = last->Next;
        last->Next = ThreadRegistry->Head;  // the list closes on itself
        ReleaseMutex(ThreadRegistry->ListMutex);
        return nullptr;
    }
    if (name == "registry_of_20000_ended_threads") {
        HANDLE ended = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, nullptr);
        WaitForSingleObject(ended, INFINITE);
        WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
        for (DWORD i = 0; i < 20000; ++i) {
            HANDLE h;
            DuplicateHandle(GetCurrentProcess(), ended, GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0);
            TThreadRegistryEntry* e = NewEntry(0x70000000 + i, "acabada", h);
            e->Next = ThreadRegistry->Head;
            ThreadRegistry->Head = e;
        }
        ReleaseMutex(ThreadRegistry->ListMutex);
        CloseHandle(ended);
        Fact("entries_before", RegistryLength());
        DWORD start = GetTickCount();
        SetThreadName(GetCurrentThreadId(), "principal");
        Fact("cleanup_ms", GetTickCount() - start);
        Fact("entries_after", RegistryLength());
        return nullptr;
    }
    if (name == "names_with_control_characters") {
        DWORD id1, id2;
        CreateThread(nullptr, 0, Park, stop, 0, &id1);
        HANDLE t2 = CreateThread(nullptr, 0, Park, stop, 0, &id2);
        SetThreadName(id1, "falsa\r\n\r\nthread $1:\r\n- forjada");
        SetThreadInfo(id2, t2, "", "TForja\r\n- linha\tfalsa", (DWORD)(uintptr_t)&EndAtOnce + 1,
                      GetCurrentThreadId());
        return nullptr;
    }
    return nullptr;
}

int RunChild(const std::string& name, const char* outPath) {
    GetSystemTime(&InstallTime);
    if (AttachThreadRegistry() != raCreated) return 3;
    System::TObject* obj = Damage(name);
    if (!obj) obj = MessageObject("Falha de teste", 14);
    std::string report;
    DWORD start = GetTickCount();
    ComposeBugReport(false, obj, (void*)&RunChild, GetCurrentThreadId(), 0, 0, false, report);
    Fact("compose_ms", GetTickCount() - start);
    if (name == "object_in_guard_page") Fact("guard_kept", HasGuard(obj));
    if (name == "loader_list_loop") {
        // The loader's list closes on itself behind its head (as a list read
        // while it changes can): its readers stop at an entry met again.
        uint32_t ldr = 0, first = 0, last = 0;
        ProcessView::ReadValue(ProcessView::ProcessBlock() + ProcessView::kPebLdr, ldr);
        const uint32_t head = ldr + ProcessView::kLdrInLoadOrder;
        ProcessView::ReadValue(head, first);
        ProcessView::ReadValue(head + 4, last);
        unsigned modules = 0;
        ProcessView::ForEachLoadedModule([](uint32_t, uint32_t, uint32_t, void* n) { return ++*(unsigned*)n, true; },
                                         &modules);
        uint32_t* lastNext = (uint32_t*)(uintptr_t)last;
        *lastNext = first;
        unsigned visits = 0;
        ProcessView::ForEachLoadedModule([](uint32_t, uint32_t, uint32_t, void* n) { return ++*(unsigned*)n, true; },
                                         &visits);
        start = GetTickCount();
        ComposeBugReport(false, obj, (void*)&RunChild, GetCurrentThreadId(), 0, 0, false, report);
        Fact("compose_ms", GetTickCount() - start);
        *lastNext = head;
        Fact("modules", modules);
        Fact("visits", visits);
    }
    if (name == "trace_over_garbage") {
        // The failing thread's stack and frame pointers lead into garbage:
        // the tracer's reads fail quietly, no exception object is made.
        FillGarbage();
        g_makeObject = System_ExceptObjProc;
        System_ExceptObjProc = CountingObjProc;
        g_objectsMade = 0;
        void* counter = AddVectoredExceptionHandler(1, CountFaults);
        start = GetTickCount();
        ComposeBugReport(false, obj, (void*)&RunChild, GetCurrentThreadId(), (DWORD)(uintptr_t)g_garbage,
                         g_garbage[0], false, report);
        Fact("compose_ms", GetTickCount() - start);
        RemoveVectoredExceptionHandler(counter);
        Fact("faults_met", g_faults);
        Fact("objects_made", g_objectsMade);
        // The count sees what a guard of the run-time library makes.
        System::TryExcept([] { g_garbage[0] = *(volatile uint32_t*)(uintptr_t)g_garbage[1]; }, [](System::TObject*) {});
        Fact("objects_made_by_a_guard", g_objectsMade);
        System_ExceptObjProc = g_makeObject;
    }
    if (name == "module_table_replaced") {
        // This program's image gets another symbol table in its place (its
        // stamp changes, as with a module replaced at the same address with
        // the same size and time stamp): the old table must not name code.
        Fact("first_named", report.find("RunChild") != std::string::npos);
        HRSRC info = FindResourceA(nullptr, "CODEMAP", "REZ");
        uint32_t* table = info ? (uint32_t*)LockResource(LoadResource(nullptr, info)) : nullptr;
        DWORD old;
        if (table && VirtualProtect(table, 16, PAGE_READWRITE, &old)) table[2] ^= 0x5A5A5A5A;  // its CRC
        Fact("table_changed", table != nullptr);
        ComposeBugReport(false, obj, (void*)&RunChild, GetCurrentThreadId(), 0, 0, false, report);
        Fact("second_named", report.find("RunChild") != std::string::npos);
    }
    if (name == "registry_loop") {
        // Registering must not wait for ever behind a damaged list.
        HANDLE t = CreateThread(nullptr, 0, RegisterLate, nullptr, 0, nullptr);
        Fact("late_registration_done", WaitForSingleObject(t, 20000) == WAIT_OBJECT_0);
    }
    HANDLE f = CreateFileA(outPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 4;
    std::string out = g_facts + "----\r\n" + report;
    DWORD written;
    WriteFile(f, out.data(), (DWORD)out.size(), &written, nullptr);
    CloseHandle(f);
    // The damaged state is left as it is: the process ends here, at once.
    ExitProcess(0);
}

// ---- The parent's side --------------------------------------------------------

struct TChildResult {
    bool Ended = false;
    DWORD ExitCode = 0;
    std::string Facts, Report;
    // The value of a fact (the largest when the child gave it more than
    // once, as the composition time); ~0 when it gave none.
    unsigned long Fact(const char* key) const {
        const std::string k = std::string(key) + "=";
        unsigned long value = ~0ul;
        for (const std::string& line : Lines(Facts))
            if (line.compare(0, k.size(), k) == 0) {
                unsigned long v = strtoul(line.c_str() + k.size(), nullptr, 10);
                value = value == ~0ul || v > value ? v : value;
            }
        return value;
    }
};

const char* const kForgedLines = "\r\n\r\ndata/hora         : 1999-01-01 00:00\r\ncomputador        : falso";

TChildResult RunCase(const std::string& name) {
    TChildResult r;
    char exe[MAX_PATH], temp[MAX_PATH], out[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    GetTempPathA(MAX_PATH, temp);
    GetTempFileNameA(temp, "dmg", 0, out);
    std::string command = std::string("\"") + exe + "\" --case=" + name + " \"" + out + "\"";
    // A parent that passes line breaks in the command line.
    if (name == "command_line_with_line_breaks") command += " \"x" + std::string(kForgedLines) + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return r;
    r.Ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!r.Ended) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.ExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    HANDLE f = CreateFileA(out, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        std::string all(GetFileSize(f, nullptr), '\0');
        DWORD read = 0;
        if (!all.empty()) ReadFile(f, &all[0], (DWORD)all.size(), &read, nullptr);
        CloseHandle(f);
        size_t split = all.find("----\r\n");
        if (split != std::string::npos) {
            r.Facts = all.substr(0, split);
            r.Report = all.substr(split + 6);
        }
    }
    DeleteFileA(out);
    return r;
}

std::string LineStarting(const std::string& report, const std::string& prefix) {
    for (const std::string& l : Lines(report))
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return "";
}

bool HasLine(const std::string& report, const std::string& line) {
    for (const std::string& l : Lines(report))
        if (l == line) return true;
    return false;
}

struct TCase {
    const char* Name;
    void (*Check)(const TChildResult& r);
};

const TCase kCases[] = {
    {"huge_message",
     [](const TChildResult& r) {
         std::string m = LineStarting(r.Report, "mensagem de erro  : ");
         EXPECT_EQ(m, "mensagem de erro  : " + std::string(kForeignTextMax, 'A') + kForeignTextCut + ".");
     }},
    {"message_past_its_memory",
     [](const TChildResult& r) {
         EXPECT_EQ(LineStarting(r.Report, "mensagem de erro  : "),
                   "mensagem de erro  : " + std::string(0x800, 'B') + kForeignTextCut + ".");
     }},
    {"message_unreadable",
     [](const TChildResult& r) {
         EXPECT_TRUE(HasLine(r.Report, "classe do erro    : Exception"));
         EXPECT_TRUE(HasLine(r.Report, "mensagem de erro  : Unknown."));
     }},
    {"class_loops_on_itself",
     [](const TChildResult& r) {
         EXPECT_TRUE(HasLine(r.Report, "classe do erro    : TCiclo"));
         EXPECT_EQ(LineStarting(r.Report, "mensagem de erro"), "");
     }},
    {"class_loop_of_three",
     [](const TChildResult& r) { EXPECT_TRUE(HasLine(r.Report, "classe do erro    : TCicloA")); }},
    {"class_name_with_line_breaks",
     [](const TChildResult& r) {
         EXPECT_TRUE(HasLine(r.Report, "classe do erro    : EForja????forjada:"));
         EXPECT_FALSE(HasLine(r.Report, "forjada:"));
     }},
    {"object_in_guard_page",
     [](const TChildResult& r) {
         EXPECT_TRUE(HasLine(r.Report, "classe do erro    : Unknown"));
         EXPECT_EQ(r.Fact("guard_kept"), 1ul);
         EXPECT_EQ(r.Fact("rtl_caught"), 1ul);
         EXPECT_EQ(r.Fact("rtl_guard_kept"), 1ul);
     }},
    {"registry_loop",
     [](const TChildResult& r) {
         EXPECT_NE(LineStarting(r.Report, "main thread ("), "");
         EXPECT_NE(LineStarting(r.Report, "trabalhadora ("), "");
         EXPECT_EQ(r.Fact("late_registration_done"), 1ul);
     }},
    {"registry_of_20000_ended_threads",
     [](const TChildResult& r) {
         EXPECT_GE(r.Fact("entries_before"), 20000ul);
         EXPECT_LT(r.Fact("entries_after"), 10ul);
         EXPECT_NE(LineStarting(r.Report, "principal ("), "");
     }},
    {"names_with_control_characters",
     [](const TChildResult& r) {
         EXPECT_NE(LineStarting(r.Report, "falsa????thread $1:?" "?- forjada ("), "");
         EXPECT_FALSE(HasLine(r.Report, "thread $1:"));
         EXPECT_FALSE(HasLine(r.Report, "- forjada"));
         bool creator = false;
         for (const std::string& l : Lines(r.Report))
             creator |= l.find(" (TForja?" "?- linha?falsa):") != std::string::npos;
         EXPECT_TRUE(creator);
         EXPECT_FALSE(HasLine(r.Report, "- linha\tfalsa):"));
     }},
    {"command_line_with_line_breaks",
     [](const TChildResult& r) {
         const std::string line = LineStarting(r.Report, "linha de comando  : ");
         EXPECT_NE(line.find(" \"x????data/hora         : 1999-01-01 00:00??computador        : falso\""), std::string::npos)
             << line;
         EXPECT_FALSE(HasLine(r.Report, "computador        : falso"));
         const std::vector<std::string> lines = Lines(r.Report);
         for (size_t i = 1; i < lines.size(); ++i)
             EXPECT_NE(lines[i].compare(0, 20, "data/hora         : "), 0) << "line " << i << ": " << lines[i];
     }},
    {"module_table_replaced",
     [](const TChildResult& r) {
         EXPECT_EQ(r.Fact("first_named"), 1ul);
         EXPECT_EQ(r.Fact("table_changed"), 1ul);
         EXPECT_EQ(r.Fact("second_named"), 0ul);
     }},
    {"trace_over_garbage",
     [](const TChildResult& r) {
         EXPECT_GT(r.Fact("faults_met"), 0ul);
         EXPECT_EQ(r.Fact("objects_made"), 0ul);
         EXPECT_EQ(r.Fact("objects_made_by_a_guard"), 1ul);
     }},
    {"loader_list_loop",
     [](const TChildResult& r) {
         EXPECT_GT(r.Fact("modules"), 3ul);
         EXPECT_LE(r.Fact("visits"), 3 * r.Fact("modules"));
         EXPECT_NE(r.Report.find("damaged_states.exe"), std::string::npos);
     }},
};

class DamagedState : public ::testing::TestWithParam<TCase> {};

TEST_P(DamagedState, ReportComesWholeAndNothingEnds) {
    const TCase& c = GetParam();
    TChildResult r = RunCase(c.Name);
    ASSERT_TRUE(r.Ended) << c.Name << ": the composition hung";
    ASSERT_EQ(r.ExitCode, 0u) << c.Name << ": the process ended early";
    ASSERT_FALSE(r.Report.empty()) << c.Name;
    EXPECT_NE(LineStarting(r.Report, "classe do erro    : "), "") << r.Report.substr(0, 2000);
    // Whole: the sections after the threads are there, and no closing error line.
    EXPECT_EQ(r.Report.find(ComposeErrorText), std::string::npos) << c.Name;
    EXPECT_NE(r.Report.find("\r\n\r\n"), std::string::npos);
    c.Check(r);
    printf("[ figures  ] %-34s composition %lu ms%s\n", c.Name, r.Fact("compose_ms"),
           r.Fact("cleanup_ms") != ~0ul ? (", clean-up " + std::to_string(r.Fact("cleanup_ms")) + " ms").c_str() : "");
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedState, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& i) { return std::string(i.param.Name); });

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strncmp(argv[1], "--case=", 7) == 0) return RunChild(argv[1] + 7, argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
