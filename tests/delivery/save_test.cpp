// Saving reports into the report file: the name, the size limit and its cut,
// a file held by someone else, a write that fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "process/CrashNotes.h"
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
        dir = std::string(temp) + "orq-save-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
        CreateDirectoryA(dir.c_str(), nullptr);
        file = dir + "bugreport.txt";
        DeleteFileA(file.c_str());
        UseName(file, 5000000);
        ReportFileWrite = &WriteFile;
    }
    void TearDown() override {
        ReportFileWrite = &WriteFile;
        ReportFileReplace = &MoveFileExA;
        CrashReportSettings = DefaultCrashReportSettings();
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((dir + "*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do DeleteFileA((dir + fd.cFileName).c_str());
            while (FindNextFileA(h, &fd));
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
        {"a start at the very end", r + std::string(100, 'z') + Gap + Marker, 100, 144},
        {"a partial marker at the end", r + std::string(100, 'z') + Gap + Marker.substr(0, 10), 100, -1},
        {"marker letter case counts", r + std::string(100, 'z') + Gap + "DATA/hora         : x", 100, -1},
        // A start is only where a stored report can start.
        {"the marker inside a line", r + std::string(100, 'z') + Marker, 100, -1},
        {"the marker at a line's start after one line break", r + std::string(100, 'z') + "\r\n" + Marker, 100, -1},
        {"the marker after a lone blank line without CR", r + std::string(100, 'z') + "\n\n" + Marker, 100, -1},
        // 175 bytes, keep 75: the inner marker at 101 would qualify, the start at 135 does.
        {"the first start past an inner marker", r + std::string(60, 'z') + "x" + Marker + std::string(10, 'z') + Gap + r,
         100, 135},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(FindReportCut(c.data.data(), (uint32_t)c.data.size(), c.limit), c.cut);
    }
}

// ---- Texts that look like a report's start ----------------------------------

// Reports that quote the marker where no report starts: in a message, as the
// name heading a thread's section, in a command line that brought CR LF with
// it (as an older program wrote it), and a report whose header failed after
// its first line (a real start, followed by the closing line).
const std::string Forged[] = {
    Marker + "2027-01-03 12:00\r\ncomputador        : pc\r\nclasse do erro    : Exception\r\n"
             "mensagem de erro  : veja data/hora         : 1999-01-01 00:00.\r\n\r\nmain thread ($10):\r\n- ???",
    Marker + "2027-01-03 12:01\r\nclasse do erro    : EAccessViolation\r\n\r\nmain thread ($10):\r\n- ???"
             "\r\n\r\ndata/hora         : 1999-01-01 00:00 ($1A4):\r\n- ???",
    Marker + "2027-01-03 12:02\r\nlinha de comando  : prog.exe a\r\n\r\ndata/hora         : 1999-01-01 00:00\r\n"
             "computador        : falso\r\nexecut\xe1vel        : prog.exe\r\nclasse do erro    : Exception",
    Marker + "2027-01-03 12:03\r\nclasse do erro    : Exception\r\nmensagem de erro  : x.\r\n\r\nmain thread ($10):"
             "\r\n- ???\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros. $401000",
};

TEST(StoredReportText, PutsABlankBeforeEveryStartInsideAReport) {
    const struct {
        const char* label;
        std::string report, stored;
    } cases[] = {
        {"a plain report", Report("a", 60), Report("a", 60)},
        {"the marker inside a line", Forged[0], Forged[0]},
        {"a thread named like a start", Forged[1],
         Forged[1].substr(0, Forged[1].rfind(Marker)) + " " + Forged[1].substr(Forged[1].rfind(Marker))},
        {"a command line with CR LF", Forged[2],
         Forged[2].substr(0, Forged[2].rfind(Marker)) + " " + Forged[2].substr(Forged[2].rfind(Marker))},
        {"a header that failed after its first line", Forged[3], Forged[3]},
        {"two inner starts and one at the very beginning", Gap + Marker + "1" + Gap + Marker + "2",
         Gap + " " + Marker + "1" + Gap + " " + Marker + "2"},
        {"a blank line before text that is no marker", Marker + "x" + Gap + "data/hora  : y", Marker + "x" + Gap + "data/hora  : y"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StoredReportText(c.report), c.stored);
    }
}

// What the file must hold after saving reports one after another: the newest
// of them, cut at the boundaries where they really start (known here from the
// saves themselves, not found in the text).
std::string ModelFile(const std::vector<std::string>& reports, uint32_t limit) {
    std::vector<std::string> kept;
    for (const std::string& r : reports) {
        kept.push_back(StoredReportText(r) + Gap);
        if (limit == 0) {
            kept.erase(kept.begin(), kept.end() - 1);
            continue;
        }
        size_t total = 0;
        for (const std::string& k : kept) total += k.size();
        if (total <= limit) continue;
        const size_t keep = limit - limit / 4;
        size_t at = 0;
        for (size_t i = 0; i < kept.size(); at += kept[i].size(), ++i)
            if (i > 0 && total - at < keep) {
                kept.erase(kept.begin(), kept.begin() + i);
                break;
            }
    }
    std::string file;
    for (const std::string& k : kept) file += k;
    return file;
}

TEST_F(SaveTest, MarkersInsideReportsNeverMoveTheCut) {
    // Each forged report among plain ones, at limits that cut at every
    // save, at some and at none.
    const uint32_t limits[] = {0, 300, 450, 700, 5000000};
    for (size_t f = 0; f < sizeof Forged / sizeof Forged[0]; ++f)
        for (uint32_t limit : limits) {
            SCOPED_TRACE("forged report " + std::to_string(f) + ", limit " + std::to_string(limit));
            DeleteFileA(file.c_str());
            UseName(file, limit);
            std::vector<std::string> saved;
            for (int i = 0; i < 9; ++i) {
                saved.push_back(i % 3 == 1 ? Forged[f] : Report("r" + std::to_string(i), 40 + 23 * i));
                ASSERT_TRUE(SaveBugReport(saved.back(), nullptr, true));
                ASSERT_EQ(ReadAll(file), ModelFile(saved, limit)) << "after save " << i;
            }
        }
}

TEST_F(SaveTest, AReportTornByAKilledAppendIsClosedBeforeTheNext) {
    // A save killed in the middle of its append left the beginning of its
    // report; the next report starts after a separator of its own.
    const std::string a = Report("a", 60), torn = Report("torn", 90).substr(0, 37), b = Report("b", 60);
    WriteAll(file, a + Gap + torn);
    UseName(file, 5000000);
    ASSERT_TRUE(SaveBugReport(b, nullptr, true));
    const std::string data = ReadAll(file);
    EXPECT_EQ(data, a + Gap + torn + Gap + b + Gap);
    EXPECT_EQ(FindReportStart(data.data(), (uint32_t)data.size(), (uint32_t)(a.size() + 5)),
              (int32_t)(a.size() + torn.size() + 2 * Gap.size()));
}

// ---- The replacement --------------------------------------------------------

int replaceFailures = 0;  // how many attempts the next replacements fail
DWORD replaceError = 0;
BOOL WINAPI FailingReplace(LPCSTR from, LPCSTR to, DWORD flags) {
    if (replaceFailures != 0) {
        if (replaceFailures > 0) --replaceFailures;
        SetLastError(replaceError);
        return FALSE;
    }
    return MoveFileExA(from, to, flags);
}

TEST_F(SaveTest, TheNewFileTakesTheReportFilesPlaceOrGoes) {
    const std::string a = Report("a", 36), b = Report("b", 36), n = Report("n", 56);
    const std::string old = a + Gap + a + Gap + b + Gap;  // 120 bytes
    // 180 bytes with the new report: keep 75, cut at 120.
    const std::string cut = n + Gap;
    const struct {
        const char* label;
        int failures;  // -1: every attempt
        DWORD error;
        bool leftoverFile, leftoverDirectory;  // what a killed save left under the new file's name
        uint32_t limit;
        bool saved;
        std::string after;
    } cases[] = {
        {"cut and replaced", 0, 0, false, false, 100, true, cut},
        {"a viewer in the way for a while", 3, ERROR_SHARING_VIOLATION, false, false, 100, true, cut},
        {"access denied for a while", 2, ERROR_ACCESS_DENIED, false, false, 100, true, cut},
        {"access denied for good", -1, ERROR_ACCESS_DENIED, false, false, 100, false, old},
        {"a failure that waiting cannot mend", -1, ERROR_PATH_NOT_FOUND, false, false, 100, false, old},
        {"limit 0, not replaced", -1, ERROR_ACCESS_DENIED, false, false, 0, false, old},
        {"a leftover new file is used again", 0, 0, true, false, 100, true, cut},
        {"a leftover new file goes at a save below the limit", 0, 0, true, false, 5000000, true, old + n + Gap},
        // Nothing can be created under the new file's name: the report is
        // kept without a cut.
        {"no new file can be made", 0, 0, false, true, 100, true, old + n + Gap},
    };
    const std::string newName = file + ReportFileNewSuffix;
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        WriteAll(file, old);
        if (c.leftoverFile) WriteAll(newName, "data/hora         : parte de um relat\xf3rio");
        if (c.leftoverDirectory) {
            ASSERT_TRUE(CreateDirectoryA(newName.c_str(), nullptr));
        }
        UseName(file, c.limit);
        replaceFailures = c.failures;
        replaceError = c.error;
        ReportFileReplace = &FailingReplace;
        const bool saved = SaveBugReport(n, nullptr, true);
        ReportFileReplace = &MoveFileExA;
        EXPECT_EQ(saved, c.saved);
        EXPECT_EQ(ReadAll(file), c.after);
        if (c.leftoverDirectory) {
            EXPECT_TRUE(RemoveDirectoryA(newName.c_str()));
        } else {
            EXPECT_EQ(GetFileAttributesA(newName.c_str()), INVALID_FILE_ATTRIBUTES) << "the new file stays behind";
        }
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

// A save that fails leaves a note with the system's error and whether it
// was automatic; a save that succeeds leaves none.
TEST_F(SaveTest, AFailedSaveLeavesItsNote) {
    const std::string missing = dir + "no-such-dir\\bugreport.txt";
    const struct {
        const char* label;
        std::string name;
        TReportFileWrite write;
        bool automatic;
        bool saved;
        DWORD error;  // 0: any but 0
    } cases[] = {
        {"missing directory, automatic", missing, &WriteFile, true, false, ERROR_PATH_NOT_FOUND},
        {"missing directory, the user's", missing, &WriteFile, false, false, ERROR_PATH_NOT_FOUND},
        {"disk full half way", file, &HalfThenDiskFull, true, false, 0},
        {"saved", file, &WriteFile, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UseName(c.name, 5000000);
        ReportFileWrite = c.write;
        const DWORD before = CrashNotesWritten();
        EXPECT_EQ(SaveBugReport(Report("a", 40), nullptr, c.automatic), c.saved);
        ReportFileWrite = &WriteFile;
        TCrashNote notes[8];
        const size_t n = CopyNewestCrashNotes(notes, 8);
        int saveNotes = 0;
        for (size_t k = 0; k < n; ++k) {
            if (notes[k].Serial <= before || notes[k].Code != cnSaveFailed) continue;
            ++saveNotes;
            if (c.error) EXPECT_EQ(notes[k].A, c.error);
            else EXPECT_NE(notes[k].A, 0u);
            EXPECT_EQ(notes[k].B, c.automatic ? 1u : 0u);
        }
        EXPECT_EQ(saveNotes, c.saved ? 0 : 1);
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
