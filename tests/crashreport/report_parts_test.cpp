// The parts of the bug report that stand on their own: durations, file-name
// helpers, the module list, the header lines, thread names and the clipboard.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>

#include "process/CrashHelpers.h"
#include "process/ReportTexts.h"
#include "process/ThreadRegistry.h"
#include "report/BugReport.h"
#include "report/FileNames.h"
#include "report/Modules.h"
#include "report/ReportHeader.h"
#include "report_fixture.h"
#include "vuzAzore.h"

using reporttest::Hex;
using reporttest::Lines;

namespace {
// Googletest runs SetUp once before the first test and TearDown once after the last, so the tests
// in this program share one thread registry and one InstallTime. A test that changes either must
// put it back.
class RegistryEnvironment : public ::testing::Environment {
    void SetUp() override {
        // GetSystemTime gives UTC. The up-time test also fills InstallTime in UTC, through
        // FileTimeToSystemTime, so both agree on the base. While it is all zero the header leaves
        // out its "tempo do programa" line.
        GetSystemTime(&InstallTime);
        // The process must be the one that creates the registry; any result other than raCreated
        // fails the run's setup.
        ASSERT_EQ(AttachThreadRegistry(), raCreated);
    }
    void TearDown() override { DetachThreadRegistry(); }
};
// The initializer runs before main, which is what registers the environment in time. Googletest
// takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);
}  // namespace

// Lower units are cut off, not rounded: 400 days, 23 hours and 3599 seconds stays at 23 hours. For
// 10000000000 seconds, 115740 days take 9999936000, and the remaining 64000 seconds hold 17 full
// hours.
TEST(DurationToStr, TwoUnitsLargerFirstZeroCountsLeftOut) {
    // The trailing blank in the expected texts is part of the result; zero seconds gives an empty
    // text without one.
    struct Case { long long seconds; const char* expected; };
    const Case cases[] = {
        {0, ""},
        {1, "1 segundo "},
        {59, "59 segundos "},
        {60, "1 minuto "},
        {61, "1 minuto 1 segundo "},
        {3599, "59 minutos 59 segundos "},
        {3600, "1 hora "},
        {3661, "1 hora 1 minuto "},            // seconds never shown from an hour on
        {7322, "2 horas 2 minutos "},
        {86400, "1 dia "},                     // 0 hours not written
        {86400 + 3600 + 60, "1 dia 1 hora "},  // minutes never shown from a day on
        {2 * 86400 + 5 * 3600, "2 dias 5 horas "},
        {400LL * 86400 + 23 * 3600 + 3599, "400 dias 23 horas "},
        {10000000000LL, "115740 dias 17 horas "},  // beyond 32 bits
    };
    for (const Case& c : cases) EXPECT_EQ(DurationToStr(c.seconds), c.expected) << c.seconds;
}

// With a backslash present the path is cut just after the last one, so directory plus name gives
// the path back. Without one, both helpers return the whole input, and joining them would double
// it.
TEST(FileNameHelpers, LastBackslashOnly) {
    struct Case { const char* path; const char* name; const char* dir; };
    const Case cases[] = {
        {"C:\\windows\\system32\\kernel32.dll", "kernel32.dll", "C:\\windows\\system32\\"},
        {"C:\\a/b.txt", "a/b.txt", "C:\\"},  // a slash is no separator
        {"nome.exe", "nome.exe", "nome.exe"},
        {"C:\\pasta\\", "", "C:\\pasta\\"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFileNameStr(c.path), c.name) << c.path;
        EXPECT_EQ(ExtractFilePathStr(c.path), c.dir) << c.path;
    }
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    EXPECT_EQ(GetModuleFileNameStr(nullptr), exe);
    // A failed query must come back as an empty string.
    EXPECT_EQ(GetModuleFileNameStr((HMODULE)1), "");  // no module there
    // MAX_COMPUTERNAME_LENGTH does not count the terminating zero, hence the extra byte. The size
    // variable goes in as the buffer size and comes back as the name's length.
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    EXPECT_EQ(GetComputerNameStr(), computer);
}

// The longest name, kernel32.dll, has 12 characters, so the name column is 13 wide; the longest
// version also has 12, giving 13 again. Orq.exe has 7 characters and no version, so 6 + 13 = 19
// blanks stand before its directory.
TEST(ModuleList, ColumnsOneWiderThanTheLongestEntry) {
    std::vector<TLoadedModule> modules = {
        {0x00400000, "Orq.exe", "C:\\Orquelia", ""},
        {0x7B000000, "kernel32.dll", "C:\\windows\\system32", "10.0.19041.1"},
        {0x0A1B2C3D, "_rtl.bpl", "C:\\Orquelia", "1.2.0.0"},
    };
    // The literal is split after \xf3 because the following d is a hex digit and would be read as
    // part of the escape. Each module line begins with its line break, so the list ends without
    // one.
    EXPECT_EQ(FormatModuleList(modules),
              "m\xf3" "dulos:"
              "\r\n00400000 Orq.exe                   C:\\Orquelia"
              "\r\n7B000000 kernel32.dll 10.0.19041.1 C:\\windows\\system32"
              "\r\n0A1B2C3D _rtl.bpl     1.2.0.0      C:\\Orquelia");
    // Without versions the version column is one blank.
    for (TLoadedModule& m : modules) m.Version.clear();
    // Index 0 is the heading, so index 2 is the second module. Of the two blanks after the name,
    // one ends the name column and the other is the whole version column.
    EXPECT_EQ(Lines(FormatModuleList(modules))[2], "7B000000 kernel32.dll  C:\\windows\\system32");
    EXPECT_EQ(FormatModuleList({}), "m\xf3" "dulos:");
}

TEST(ModuleList, NamesAndVersionsWithLineBreaksStayOnTheirRow) {
    std::vector<TLoadedModule> modules(2);
    modules[0] = {0x400000, "a\r\n\r\ndata/hora         : x.dll", "C:\\d\r\nir", "1.0\n"};
    modules[1] = {0x500000, "b.dll", "C:\\b", "2.0"};
    const std::vector<std::string> rows = Lines(FormatModuleList(modules));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], "00400000 a????data/hora         : x.dll 1.0? C:\\d??ir");
    EXPECT_EQ(rows[2], "00500000 b.dll" + std::string(26, ' ') + "2.0  C:\\b");
}

TEST(ModuleList, EnumerationFindsTheLoadedModulesInAddressOrder) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    char kernelPath[MAX_PATH];
    GetModuleFileNameA(kernel, kernelPath, MAX_PATH);
    std::vector<TLoadedModule> with = EnumLoadedModules(true), without = EnumLoadedModules(false);
    ASSERT_EQ(with.size(), without.size());
    bool exeSeen = false, kernelSeen = false;
    for (size_t i = 0; i < with.size(); ++i) {
        if (i) {
            EXPECT_LT(with[i - 1].Base, with[i].Base);
        }
        EXPECT_EQ(with[i].Base, without[i].Base);
        EXPECT_EQ(without[i].Version, "");
        EXPECT_NE(with[i].Directory.back(), '\\') << with[i].FileName;
        if (with[i].Base == (uint32_t)(uintptr_t)GetModuleHandleA(nullptr)) exeSeen = true;
        if (with[i].Base == (uint32_t)(uintptr_t)kernel) {
            kernelSeen = true;
            EXPECT_EQ(with[i].Directory + "\\" + with[i].FileName, kernelPath);
            EXPECT_EQ(with[i].Version, vuzAzore::FileVersionToStr(vuzAzore::GetFileVersion(kernelPath)));
            EXPECT_NE(with[i].Version, "");
        }
    }
    EXPECT_TRUE(exeSeen);
    EXPECT_TRUE(kernelSeen);
    // Exactly the modules the system lists for the process (only mapped
    // images are asked for their names).
    std::vector<uint32_t> listed, found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry))
        listed.push_back((uint32_t)(uintptr_t)entry.modBaseAddr);
    CloseHandle(snapshot);
    for (const TLoadedModule& m : without) found.push_back(m.Base);
    std::sort(listed.begin(), listed.end());
    EXPECT_GT(listed.size(), 3u);
    EXPECT_EQ(found, listed);
    // A module loaded now appears, and gone once freed.
    HMODULE extra = LoadLibraryA("wtsapi32.dll");
    ASSERT_NE(extra, nullptr);
    auto has = [&](const std::vector<TLoadedModule>& list) {
        for (const TLoadedModule& m : list) if (m.Base == (uint32_t)(uintptr_t)extra) return true;
        return false;
    };
    EXPECT_TRUE(has(EnumLoadedModules(false)));
    FreeLibrary(extra);
}

namespace {
// The header's lines as label -> value, in order.
std::vector<std::pair<std::string, std::string>> HeaderLines() {
    std::string header = GetBugReportHeader();
    EXPECT_GE(header.size(), 2u);
    EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
    // The final line break is cut off first. Otherwise Lines would return one more, empty entry,
    // which would fail the length check below.
    std::vector<std::string> lines = Lines(header.substr(0, header.size() - 2));
    std::vector<std::pair<std::string, std::string>> result;
    for (const std::string& l : lines) {
        EXPECT_GE(l.size(), 20u) << l;
        // Labels are padded to 20 characters including the colon and blank, so the value starts at
        // index 20. A line of exactly 20 characters has an empty value.
        result.push_back({l.substr(0, 20), l.size() > 20 ? l.substr(20) : ""});
    }
    return result;
}
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& lines, const std::string& label) {
    for (auto& l : lines) if (l.first == label) return l.second;
    return "<none>";
}
const char* const kVersionText = "9.9.9-teste";
}  // namespace

TEST(BugReportHeader, LinesInOrderWithTheirLabels) {
    auto lines = HeaderLines();
    std::vector<std::string> labels;
    for (auto& l : lines) labels.push_back(l.first);
    // This program: local session, NT family, the reporter in the executable,
    // no version variable and no version resource.
    std::vector<std::string> expected = {
        "data/hora         : ", "computador        : ", "usu\xe1rio           : ", "sist. operacional : ",
        "idioma do sistema : ", "tempo do sistema  : ", "tempo do programa : ", "mem\xf3ria f\xedsica    : ",
        "espa\xe7o livre HD   : ", "id dp processo    : "};
    // The command line is listed just when the program was started with arguments. __argc is the
    // runtime's own count, so it still includes flags that googletest removes from main's
    // arguments.
    if (__argc > 1) expected.push_back("linha de comando  : ");
    for (const char* l : {"execut\xe1vel        : ", "data/hora exec.   : ", "vers\xe3o rezEzudar  : "})
        expected.push_back(l);
    EXPECT_EQ(labels, expected);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char year[8];
    wsprintfA(year, "%04d-", now.wYear);
    std::string date = ValueOf(lines, "data/hora         : ");
    EXPECT_EQ(date.size(), 16u) << date;  // yyyy-mm-dd hh:mm
    EXPECT_EQ(date.substr(0, 5), year);
    EXPECT_EQ(ValueOf(lines, "computador        : "), GetComputerNameStr());
    const vuzAzore::TOsInfo& os = vuzAzore::OS();
    char build[16];
    wsprintfA(build, "%u", os.BuildNumber);
    EXPECT_EQ(ValueOf(lines, "sist. operacional : "), os.Description + " build " + build);
    EXPECT_EQ(ValueOf(lines, "id dp processo    : "), Hex(GetCurrentProcessId()));
    EXPECT_EQ(ValueOf(lines, "execut\xe1vel        : "), ExtractFileNameStr(GetModuleFileNameStr(nullptr)));
    EXPECT_EQ(ValueOf(lines, "vers\xe3o rezEzudar  : "), "2.7b");
    std::string memory = ValueOf(lines, "mem\xf3ria f\xedsica    : ");
    EXPECT_NE(memory.find(" MB (livre/total)"), std::string::npos) << memory;
    EXPECT_EQ(memory + "\r\n", GetMemoryText().substr(0, memory.size()) + "\r\n");
}

// The physical memory as the system counts it, beyond 2 GB too (this
// program is a 32-bit one).
TEST(BugReportHeader, MemoryLineCountsAllOfThePhysicalMemory) {
    MEMORYSTATUSEX ex;
    // GlobalMemoryStatusEx fails unless dwLength is set before the call.
    ex.dwLength = sizeof ex;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    unsigned freeMb = 0, totalMb = 0;
    std::string text = GetMemoryText();
    ASSERT_EQ(sscanf(text.c_str(), "%u/%u MB (livre/total)", &freeMb, &totalMb), 2) << text;
    // The suffix is 17 characters plus the line break, 19 in all.
    EXPECT_EQ(text.substr(text.size() - 19), " MB (livre/total)\r\n");
    // Adding 524288, half a megabyte, before the shift rounds to the nearest megabyte: 1572864
    // bytes (1.5 MB) becomes 2097152, which shifts to 2. The cast comes after the shift, so totals
    // beyond 32 bits are not cut.
    EXPECT_EQ(totalMb, (unsigned)((ex.ullTotalPhys + 524288u) >> 20)) << text;
    // Free memory moves while the test runs: within an eighth of the total.
    const double exFree = double(ex.ullAvailPhys >> 20);
    // With 8192 MB in total, for example, the two readings may differ by up to 1024 MB.
    EXPECT_NEAR(double(freeMb), exFree, double(totalMb) / 8) << text;
    EXPECT_LE(freeMb, totalMb);
}

TEST(BugReportHeader, DiskLineNamesTheWindowsDriveAndTheExecutablesDrive) {
    // Under Wine the Windows directory is on C: and this program runs from Z:
    // (the host's root), so the line carries both drives.
    char windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
    std::string exe = GetModuleFileNameStr(nullptr);
    std::string value = ValueOf(HeaderLines(), "espa\xe7o livre HD   : ");
    std::string windowsPart = std::string("(") + verUduzore::UpChar(windows[0]) + ":) ";
    EXPECT_EQ(value.substr(0, 5), windowsPart) << value;
    // The second drive is written only when it differs from the Windows drive. With a single
    // drive, the ") (" check makes sure no second drive label follows the first directly.
    if (verUduzore::UpChar(exe[0]) != verUduzore::UpChar(windows[0])) {
        std::string exePart = std::string(" (") + verUduzore::UpChar(exe[0]) + ":) ";
        EXPECT_NE(value.find(exePart), std::string::npos) << value;
    } else {
        EXPECT_EQ(value.find(") ("), std::string::npos) << value;
    }

    // Other programs write to the disk meanwhile: the text must be the free
    // space as it was just before or just after.
    ULARGE_INTEGER available, total, freeBefore, freeAfter;
    // The last output is the total free space on the volume; the first is what the calling user
    // may use, which quotas can make smaller. The text is compared with the total.
    ASSERT_TRUE(GetDiskFreeSpaceExA("Z:\\", &available, &total, &freeBefore));
    std::string z = GetDiskFreeText('z');
    ASSERT_TRUE(GetDiskFreeSpaceExA("Z:\\", &available, &total, &freeAfter));
    EXPECT_EQ(z.substr(0, 5), "(Z:) ");
    std::string size = z.substr(5);
    EXPECT_TRUE(size == verUduzore::SizeToStr(freeBefore.QuadPart) || size == verUduzore::SizeToStr(freeAfter.QuadPart))
        << z;
    // A network path begins with a backslash, so its first character is no drive letter and must
    // give no text.
    EXPECT_EQ(GetDiskFreeText('\\'), "");
    // A drive that is not there: a failed query counts as nothing free.
    char missing = 0;
    // Stops at the first letter from Q to Y without a root directory. Z is left out because the
    // checks above use it as a real drive.
    for (char d = 'Q'; d <= 'Y' && !missing; ++d) {
        char root[4] = {d, ':', '\\', 0};
        if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) missing = d;
    }
    ASSERT_NE(missing, 0);
    EXPECT_EQ(GetDiskFreeText(missing), std::string("(") + missing + ":) 0 bytes");
}

TEST(BugReportHeader, VersionVariableAndTimes) {
    const char* versionPointer = kVersionText;
    CrashReportSettings.versionVariable = (uint32_t)(uintptr_t)&versionPointer;
    auto lines = HeaderLines();
    EXPECT_EQ(ValueOf(lines, "version           : "), kVersionText);
    EXPECT_EQ(ValueOf(lines, "vers\xe3o            : "), "<none>");
    // The program's own text, kept on its line.
    versionPointer = "9.9\r\n\r\ndata/hora         : 1999-01-01 00:00\tx";
    EXPECT_EQ(ValueOf(HeaderLines(), "version           : "), "9.9????data/hora         : 1999-01-01 00:00?x");
    // A set variable that holds nil counts as none.
    versionPointer = nullptr;
    EXPECT_EQ(ValueOf(HeaderLines(), "version           : "), "<none>");
    CrashReportSettings.versionVariable = 0;

    // Program up-time: from InstallTime; below a second in milliseconds.
    SYSTEMTIME saved = InstallTime;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t{{ft.dwLowDateTime, ft.dwHighDateTime}};
    struct Case { long long ago100ns; const char* suffix; };
    const Case cases[] = {
        {0, " milisegundos"},
        {(2LL * 3600 + 3 * 60) * 10000000LL, "2 horas 3 minutos "},
    };
    for (const Case& c : cases) {
        ULARGE_INTEGER then;
        then.QuadPart = t.QuadPart - c.ago100ns;
        FILETIME f{then.LowPart, then.HighPart};
        FileTimeToSystemTime(&f, &InstallTime);
        std::string up = GetProgramUpTime();
        EXPECT_GE(up.size(), strlen(c.suffix));
        EXPECT_EQ(up.substr(up.size() - strlen(c.suffix)), c.suffix) << up;
    }
    memset(&InstallTime, 0, sizeof InstallTime);
    EXPECT_EQ(GetProgramUpTime(), "");
    EXPECT_EQ(ValueOf(HeaderLines(), "tempo do programa : "), "<none>");
    InstallTime = saved;
}

TEST(BugReportHeader, NoTerminalServicesClientInALocalSession) {
    // The rest holds only in a local session, so a remote one is reported here first.
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
    EXPECT_EQ(GetWtsClientName(), "");
    EXPECT_EQ(ValueOf(HeaderLines(), "cliente wts       : "), "<none>");
}

namespace {
// Holds the registry's list mutex from a second thread for as long as the object lives. A Windows
// mutex can be taken again by the thread that owns it, so locking it on the test's own thread
// would not block GetThreadName.
struct TLockHolder {
    // Both events are manual-reset and start unset. As member initializers they exist before the
    // constructor starts the thread that uses them.
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    static DWORD WINAPI Body(void* p) {
        TLockHolder* h = (TLockHolder*)p;
        WaitForSingleObject(ThreadRegistry->ListMutex, INFINITE);
        SetEvent(h->taken);
        WaitForSingleObject(h->release, INFINITE);
        // Only the owning thread can release a mutex, so the destructor signals this thread
        // instead of releasing it itself.
        ReleaseMutex(ThreadRegistry->ListMutex);
        return 0;
    }
    TLockHolder() {
        thread = CreateThread(nullptr, 0, &Body, this, 0, nullptr);
        // The constructor returns only once the mutex is held, so code after the declaration
        // surely finds it busy.
        WaitForSingleObject(taken, INFINITE);
    }
    ~TLockHolder() {
        SetEvent(release);
        // The thread still uses this object and its handles until it ends, so it must be gone
        // before anything is closed.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(taken);
        CloseHandle(release);
    }
};
}  // namespace

TEST(GetThreadName, RegistryNamesHiddenThreadsAndCreators) {
    // The threads stay parked for the whole test, so Windows cannot give their ids to other
    // threads meanwhile.
    reporttest::TWaitingThread named, hidden, created, plain;
    SetThreadName(named.Id(), "leitor de fila");
    // A name of "-" hides the thread: its text is empty unless forced, and then it shows the bare
    // id without the dash.
    SetThreadName(hidden.Id(), "-");
    // The name is left empty, so the text falls back to the id followed by the class. The address
    // and the creating thread's id come back through the optional outputs of GetThreadName.
    SetThreadInfo(created.Id(), created.Handle(), "", "TLeitorThread", 0x00401234, named.Id());
    uint32_t addr = 1, creator = 1;
    struct Case { const char* label; DWORD id; bool forced; std::string expected; };
    const Case cases[] = {
        {"main thread", GetCurrentThreadId(), false, "main thread (" + Hex(GetCurrentThreadId()) + ")"},
        {"named", named.Id(), false, "leitor de fila (" + Hex(named.Id()) + ")"},
        {"hidden", hidden.Id(), false, ""},
        {"hidden, forced", hidden.Id(), true, "thread " + Hex(hidden.Id())},
        {"creator class", created.Id(), false, "thread " + Hex(created.Id()) + " (TLeitorThread)"},
        {"not registered", plain.Id(), false, "thread " + Hex(plain.Id())},
    };
    for (const Case& c : cases) EXPECT_EQ(GetThreadName(c.id, c.forced), c.expected) << c.label;
    EXPECT_EQ(GetThreadName(created.Id(), false, &addr, &creator), "thread " + Hex(created.Id()) + " (TLeitorThread)");
    EXPECT_EQ(addr, 0x00401234u);
    EXPECT_EQ(creator, named.Id());
    // Both outputs still hold the values of the call before, so the zeros prove that an
    // unregistered id clears them. The literal $1A4 also pins the id format, which the other cases
    // build with Hex.
    EXPECT_EQ(GetThreadName(0x1A4, false, &addr, &creator), "thread $1A4");
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(creator, 0u);
    {
        // The list lock busy for longer than the report waits: bare ids, no
        // creator data, and a hidden thread shows too.
        TLockHolder busy;
        for (DWORD id : {named.Id(), hidden.Id(), created.Id()}) {
            EXPECT_EQ(GetThreadName(id, false, &addr, &creator), "thread " + Hex(id));
            EXPECT_EQ(addr, 0u);
        }
    }
    // Once the mutex is released the name is back: the calls that could not get the lock changed
    // nothing in the registry.
    EXPECT_EQ(GetThreadName(named.Id(), false), "leitor de fila (" + Hex(named.Id()) + ")");
    // The registry outlives this test and Windows may reuse these ids, so the names are cleared
    // while the threads still exist.
    for (DWORD id : {named.Id(), hidden.Id(), created.Id()}) SetThreadName(id, "");
}

namespace {
// The clipboard is shared with every other program on the display; while one
// of them holds it open, copying does nothing (as it should). So copy until
// the clipboard is free, for two seconds at most, and read back what it holds.
std::string CopyAndReadBack(const std::string& text) {
    std::string seen;
    // Pauses come only between attempts: 39 times 50 ms, just under two seconds. An empty text
    // equals the initial value of seen, so the loop would not run at all for it.
    for (int attempt = 0; attempt < 40 && seen != text; ++attempt) {
        if (attempt) Sleep(50);
        CopyTextToClipboard(text);
        if (!OpenClipboard(nullptr)) continue;
        // The handle belongs to the clipboard: it is locked and unlocked but not freed, and the
        // text is copied into seen before the clipboard is closed.
        HANDLE data = GetClipboardData(CF_TEXT);
        const char* p = data ? (const char*)GlobalLock(data) : nullptr;
        seen = p ? p : "";
        if (p) GlobalUnlock(data);
        CloseClipboard();
    }
    return seen;
}
}  // namespace

TEST(CopyTextToClipboard, PlainTextReplacesTheContent) {
    std::string text = "relat\xf3rio\r\nsegunda linha";
    EXPECT_EQ(CopyAndReadBack(text), text);
    // Again: the old text is replaced, not appended to.
    EXPECT_EQ(CopyAndReadBack("outro"), "outro");
}
