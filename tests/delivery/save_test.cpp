// Saving reports into the report file: the name, the size limit and its cut,
// a file held by someone else, a write that fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "delivery/ReportFileName.h"
#include "delivery/SaveAndPrint.h"
#include "delivery/internal/ReportFile.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"

namespace {

// Saves small made-up reports and compares the report file byte for byte with what should be left
// in it. Marker, at the start of each made-up report, is the text by which FindReportCut
// recognises where a stored report begins. The SaveTest fixture gives a test its own directory and
// sets two globals, the settings record and the ReportFileWrite pointer, which TearDown puts back
// because the tests share them. Failures come from a handle that denies sharing, a replaced write
// function or a device that is full, and earlier reports must survive them.
const std::string Marker = "data/hora         : ";
// Stored after every report, so a report of 36 bytes takes 40 in the file. The sizes and offsets
// in the tables below count on these four bytes.
const std::string Gap = "\r\n\r\n";

// A fixture report of exactly size bytes: the first header line with its
// label and tag, then filler lines.
std::string Report(const std::string& tag, size_t size) {
    // The filler holds only lower-case letters and line feeds, so Marker occurs once in a report,
    // at its start, and cannot cause a cut in the middle.
    std::string r = Marker + tag + "\r\n";
    while (r.size() < size) r += (r.size() % 16 == 15) ? '\n' : (char)('a' + r.size() % 26);
    // Keeps the length exact even for a size smaller than the header line, which the loop above
    // would leave too long.
    r.resize(size);
    return r;
}

std::string ReadAll(const std::string& path) {
    std::string data;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // Differs from the empty string that an empty file gives. A file that exists but is held
    // without sharing ends here too.
    if (f == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) data.append(buf, got);
    CloseHandle(f);
    return data;
}

void WriteAll(const std::string& path, const std::string& data) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // In a helper a failed ASSERT leaves only the helper; the calling test goes on.
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    // Calls WriteFile directly and not through ReportFileWrite, so a replaced write function
    // cannot spoil the prepared content.
    WriteFile(f, data.data(), (DWORD)data.size(), &done, nullptr);
    CloseHandle(f);
}

class SaveTest : public ::testing::Test {
protected:
    std::string dir, file;
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        // The process id keeps test programs running side by side apart, and the test name does so
        // within one run. GetTempPathA's result already ends with a backslash.
        dir = std::string(temp) + "orq-save-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
        CreateDirectoryA(dir.c_str(), nullptr);
        file = dir + "bugreport.txt";
        // A file left by an earlier run with the same process id would otherwise be appended to.
        DeleteFileA(file.c_str());
        UseName(file, 5000000);
        // Saves write through this pointer, which lets a test put a failing function in its place.
        ReportFileWrite = &WriteFile;
    }
    void TearDown() override {
        ReportFileWrite = &WriteFile;
        CrashReportSettings = DefaultCrashReportSettings();
        WIN32_FIND_DATAA fd;
        // The pattern also finds "." and "..", on which DeleteFileA fails without harm.
        HANDLE h = FindFirstFileA((dir + "*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do DeleteFileA((dir + fd.cFileName).c_str());
            while (FindNextFileA(h, &fd));
            // Must come before RemoveDirectoryA: an open search handle can keep the directory from
            // going away, and only an empty directory can be removed.
            FindClose(h);
        }
        RemoveDirectoryA(dir.c_str());
    }
    static void UseName(const std::string& name, uint32_t limit) {
        CrashReportSettings.reportFileName.Assign(name);
        CrashReportSettings.reportFileMaxSize = (int32_t)limit;
    }
};

// ---- The size limit --------------------------------------------------------

struct TLimitCase {
    const char* label;
    uint32_t limit;
    std::vector<size_t> reports;  // sizes of the reports saved one after another
    std::vector<int> kept;        // which of them the file holds afterwards, oldest first
};

// A save that takes the file over the limit cuts it at the first report start that leaves less
// than three quarters of the limit. The single report of 150 bytes takes 154 and its only start
// leaves all 154, not below 75, so it stays. With limit 1 the starts leave 68 and 34 bytes, both
// too many, so nothing is cut.
TEST_F(SaveTest, KeepsTheNewestReportsWithinTheLimit) {
    const TLimitCase cases[] = {
        {"limit 0 keeps only the newest", 0, {40, 50, 30}, {2}},
        {"appending in order below the limit", 1000, {40, 50, 30}, {0, 1, 2}},
        // 5 stored reports of 40 bytes: exactly 200, nothing is cut.
        {"exactly at the limit", 200, {36, 36, 36, 36, 36}, {0, 1, 2, 3, 4}},
        // 201 bytes: less than 150 must remain; the starts at 40 and 80
        // leave 161 and 121, so the cut is at 80.
        {"one byte over the limit", 200, {36, 36, 36, 36, 37}, {2, 3, 4}},
        // 240 bytes: the start at 120 is the first after which fewer than 150 remain.
        {"a sixth report over the limit", 200, {36, 36, 36, 36, 36, 36}, {3, 4, 5}},
        {"a single report above the limit stays whole", 100, {150}, {0}},
        {"limit 1: no report fits, nothing is cut", 1, {30, 30}, {0, 1}},
    };
    for (const TLimitCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts without a file, or the reports of the row before would count towards its
        // limit.
        DeleteFileA(file.c_str());
        UseName(file, c.limit);
        std::vector<std::string> saved;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            // The tag makes reports of equal size differ, so the comparison shows which ones were
            // kept and in what order.
            saved.push_back(Report("r" + std::to_string(i), c.reports[i]));
            ASSERT_TRUE(SaveBugReport(saved.back(), nullptr, true));
        }
        std::string expected;
        for (int k : c.kept) expected += saved[k] + Gap;
        EXPECT_EQ(ReadAll(file), expected);
    }
}

TEST_F(SaveTest, CutAtTheDefaultLimitLeavesLessThanThreeQuarters) {
    // Reports of 100000 bytes up to 5000000 in all, then one more byte.
    UseName(file, 5000000);
    std::vector<std::string> saved;
    for (int i = 0; i < 49; ++i) {
        saved.push_back(Report("big" + std::to_string(i), 100000 - 4));
        ASSERT_TRUE(SaveBugReport(saved.back(), nullptr, true));
    }
    // 49 reports of 100000 stored bytes and this one of 100001 make 5000001. Without the extra
    // byte the file would be exactly at the limit and stay uncut.
    saved.push_back(Report("big49", 100000 - 4 + 1));
    ASSERT_TRUE(SaveBugReport(saved.back(), nullptr, true));
    const std::string data = ReadAll(file);
    // 5000001 bytes: the start at 1300000 leaves 3700001 < 3750000.
    ASSERT_EQ(data.size(), 3700001u);
    // Reports 0 to 12 are gone. The start before this one, at 1200000, would have left 3800001
    // bytes, still too many.
    EXPECT_EQ(data.compare(0, saved[13].size(), saved[13]), 0);
    // The newest report ends four bytes before the end of the file, where its Gap begins.
    EXPECT_EQ(data.compare(data.size() - saved[49].size() - 4, saved[49].size(), saved[49]), 0);
}

// The result is the offset of the first byte to keep, or -1 when no start qualifies. With limit
// 100 fewer than 75 bytes may remain, so a Marker at 140 of 160 bytes counts even with nothing
// after it, while one broken off by the end of the data does not.
TEST(FindReportCut, FindsTheFirstStartLeavingLessThanThreeQuarters) {
    const std::string r = Report("x", 36) + Gap;  // 40 bytes
    struct {
        const char* label;
        std::string data;
        uint32_t limit;
        int32_t cut;
    } cases[] = {
        {"five of 40, limit 160", r + r + r + r + r, 160, 120},  // keep 120: 200 - 80 = 120 is not less
        {"five of 40, limit 200", r + r + r + r + r, 200, 80},  // keep 150
        {"no start in the tail", r + std::string(200, 'z'), 100, -1},
        {"a start at the very end", r + std::string(100, 'z') + Marker, 100, 140},
        {"a partial marker at the end", r + std::string(100, 'z') + Marker.substr(0, 10), 100, -1},
        {"marker letter case counts", r + std::string(100, 'z') + "DATA/hora         : x", 100, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(FindReportCut(c.data.data(), (uint32_t)c.data.size(), c.limit), c.cut);
    }
}

// ---- Names -----------------------------------------------------------------

TEST_F(SaveTest, ResolvesTheApplicationNameAndTellsAbsoluteNames) {
    std::string app = ExtractFileNameStr(GetModuleFileNameStr(nullptr));
    // Needs an executable name with an extension; without a dot, erase would throw.
    app.erase(app.rfind('.'));
    // The placeholder is replaced wherever it occurs and in any letter case. A name is absolute
    // when it has at least three characters and either starts with a backslash or has a colon in
    // second place; nothing checks that the drive exists, as "x:y" shows.
    const struct {
        const char* setting;
        std::string name;
        bool absolute;
    } cases[] = {
        {"bugreport.txt", "bugreport.txt", false},
        {"%APPNAME%.log", app + ".log", false},
        {"logs\\%AppName%-%appname%.txt", "logs\\" + app + "-" + app + ".txt", false},
        {"C:\\x\\%appname%.txt", "C:\\x\\" + app + ".txt", true},
        {"\\\\server\\share\\r.txt", "\\\\server\\share\\r.txt", true},
        {"\\r", "\\r", false},  // fewer than 3 characters... is 2 here
        {"\\ab", "\\ab", true},
        {"c:", "c:", false},
        {"x:y", "x:y", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.setting);
        CrashReportSettings.reportFileName = "";
        CrashReportSettings.reportFileName.Assign(c.setting, strlen(c.setting));
        EXPECT_EQ(GetBugReportFileName(), c.name);
        EXPECT_EQ(IsAbsoluteReportFileName(c.name), c.absolute);
    }
}

TEST_F(SaveTest, RelativeAutomaticNameLandsBesideTheExecutable) {
    const std::string name = "orq-save-beside-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string beside = ExtractFilePathStr(GetModuleFileNameStr(nullptr)) + name;
    DeleteFileA(beside.c_str());
    UseName(name, 5000000);
    const std::string report = Report("beside", 60);
    EXPECT_TRUE(SaveBugReport(report, nullptr, true));
    EXPECT_EQ(ReadAll(beside), report + Gap);
    // This file lies outside the fixture's directory, so TearDown would not find it.
    DeleteFileA(beside.c_str());
}

TEST_F(SaveTest, AbsoluteNameInAnInteractiveSaveShowsNoDialog) {
    // A dialog would wait for a user until the test's time limit.
    const std::string a = Report("a", 50), b = Report("b", 50);
    // The last argument, false, makes the save interactive; the absolute name already settles
    // where the report goes.
    EXPECT_TRUE(SaveBugReport(a, nullptr, false));
    EXPECT_TRUE(SaveBugReport(b, nullptr, false));
    EXPECT_EQ(ReadAll(file), a + Gap + b + Gap);
}

TEST_F(SaveTest, MissingDirectoryGivesFalse) {
    // Saving does not create a directory that the name asks for.
    UseName(dir + "no-such-dir\\bugreport.txt", 5000000);
    EXPECT_FALSE(SaveBugReport(Report("a", 40), nullptr, true));
}

// ---- A file that the user chose -------------------------------------------

TEST_F(SaveTest, UsersOwnFileIsOnlyAppendedTo) {
    // A file the user chose is cut or replaced only if it is empty or begins with the report
    // label. In the second row the file grows to 23 + 200 + 64 = 287 bytes, and a cut at the new
    // report would leave 64, below 75, and lose the notes; so the beginning of the file decides,
    // not a label found later.
    const std::string own = "minhas notas\r\nlinha 2\r\n", r = Report("a", 60), r2 = Report("b", 60);
    const struct {
        const char* label;
        std::string before;
        uint32_t limit;
        std::string after;
    } cases[] = {
        {"limit 0, own file", own, 0, own + r + Gap},
        {"over the limit, own file", own + std::string(200, 'n'), 100, own + std::string(200, 'n') + r + Gap},
        {"limit 0, a report file", r2 + Gap, 0, r + Gap},
        {"limit 0, an empty file", "", 0, r + Gap},
        {"over the limit, a report file", r2 + Gap + r2 + Gap + r2 + Gap, 200, r2 + Gap + r + Gap},
        {"a file shorter than the label", "data/", 0, "data/" + r + Gap},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        WriteAll(file, c.before);
        // Name, limit and owner are passed in directly, so the settings record plays no part here.
        EXPECT_TRUE(AppendReportToFile(file, r, c.limit, TReportFileOwner::ChosenByUser));
        EXPECT_EQ(ReadAll(file), c.after);
    }
}

// ---- A file held by someone else -----------------------------------------

DWORD WINAPI ReleaseLater(LPVOID held) {
    Sleep(350);
    // The thread takes over the handle; the test that started it must not close it again.
    CloseHandle((HANDLE)held);
    return 0;
}

TEST_F(SaveTest, HeldFileIsRetriedUntilItIsReleased) {
    const std::string a = Report("a", 50), b = Report("b", 50);
    ASSERT_TRUE(SaveBugReport(a, nullptr, true));
    // Share mode 0 makes any other attempt to open the file fail until this handle is closed.
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Released after a few attempts of the save.
    HANDLE releaser = CreateThread(nullptr, 0, &ReleaseLater, held, 0, nullptr);
    EXPECT_TRUE(SaveBugReport(b, nullptr, true));
    // The thread must be done before the file is read and before TearDown deletes it.
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    EXPECT_EQ(ReadAll(file), a + Gap + b + Gap);
}

TEST_F(SaveTest, FileHeldLongerThanTheRetriesGivesFalse) {
    const std::string a = Report("a", 50);
    ASSERT_TRUE(SaveBugReport(a, nullptr, true));
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The retries have an end: the save gives up and returns false, where an endless wait would
    // hang the program.
    EXPECT_FALSE(SaveBugReport(Report("b", 50), nullptr, true));
    // Must come before ReadAll, which could not open the held file and would return "<missing>".
    CloseHandle(held);
    EXPECT_EQ(ReadAll(file), a + Gap);
}

// ---- A write that fails ----------------------------------------------------

BOOL WINAPI HalfThenDiskFull(HANDLE f, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
    WriteFile(f, data, size / 2, written, o);
    // Set after the real write, which could itself change the last error. Half of the data is in
    // the file by now, so the save has something to take back.
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
BOOL WINAPI ShortWrite(HANDLE f, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
    // Reports success with one byte too few, so the save can notice the failure only by comparing
    // the written count with the size.
    return WriteFile(f, data, size - 1, written, o);
}

TEST_F(SaveTest, FailedOrShortWriteLeavesTheFileAsItWas) {
    const std::string a = Report("a", 36), b = Report("b", 36);
    const struct {
        const char* label;
        TReportFileWrite write;
        uint32_t limit;
        // With limit 100 the file grows to 120 bytes: the start at 40 leaves 80, not below 75, and
        // the one at 80 leaves 40, so only b remains.
        std::string next;  // the file after the next save, which succeeds
    } cases[] = {
        {"disk full half way", &HalfThenDiskFull, 5000000, a + Gap + a + Gap + b + Gap},
        {"short write", &ShortWrite, 5000000, a + Gap + a + Gap + b + Gap},
        // Over the limit had the write succeeded: nothing may be cut for it.
        {"disk full, over the limit", &HalfThenDiskFull, 100, b + Gap},
        // The old report stays when the new one cannot be written.
        {"short write, limit 0", &ShortWrite, 0, b + Gap},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        WriteAll(file, a + Gap + a + Gap);
        UseName(file, c.limit);
        ReportFileWrite = c.write;
        EXPECT_FALSE(SaveBugReport(Report("new", 80), nullptr, true));
        // Put back before the next save, which has to succeed. A failed write must leave neither a
        // partial report nor a lasting state behind.
        ReportFileWrite = &WriteFile;
        EXPECT_EQ(ReadAll(file), a + Gap + a + Gap);
        // The next save goes on from there.
        EXPECT_TRUE(SaveBugReport(b, nullptr, true));
        EXPECT_EQ(ReadAll(file), c.next);
    }
}

TEST_F(SaveTest, FullDeviceGivesFalse) {
    // /dev/full refuses every write with "no space left".
    UseName("Z:\\dev\\full", 5000000);
    // Wine shows the Unix root as drive Z:, so here the error comes from the system itself and not
    // from a replaced function.
    EXPECT_FALSE(SaveBugReport(Report("a", 40), nullptr, true));
}

}  // namespace

namespace {

// ---- Under the loader lock -------------------------------------------------

TEST_F(SaveTest, UnderTheLoaderLockNoDialogIsShown) {
    // A dialog would wait for the lock forever (here: until the time limit).
    const std::string name = "orq-save-locked-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string beside = ExtractFilePathStr(GetModuleFileNameStr(nullptr)) + name;
    UseName(name, 5000000);
    char* peb;
    // In a 32-bit process fs:0x30 holds the address of the process environment block, from which
    // the next line takes the pointer to the loader lock. The offsets hold for 32-bit code only.
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    RTL_CRITICAL_SECTION* loaderLock = *(RTL_CRITICAL_SECTION**)(peb + 0xA0);
    EnterCriticalSection(loaderLock);
    // A relative name in an interactive save is the case that would ask the user. Under the lock
    // the save has to refuse at once, and so does printing.
    const bool saved = SaveBugReport(Report("locked", 40), nullptr, false);
    const bool printed = PrintBugReport(Report("locked", 40), nullptr);
    // Released before the checks, so that the test framework does not report while the lock is
    // held.
    LeaveCriticalSection(loaderLock);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(printed);
    // The refused save must not fall back to writing beside the executable, as a silent one would.
    EXPECT_EQ(GetFileAttributesA(beside.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
