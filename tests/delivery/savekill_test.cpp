// A process that dies at any moment of a save that cuts the report file:
// savekill_case.exe reports one problem through the whole crash path into a
// report file just under its limit, and is ended at a random moment after
// its save began, by TerminateProcess from here or by its own ExitProcess
// from a second thread. Afterwards the file must be the old file, whole, or
// the new one, whole: a sequence of whole reports, each kept report once, the
// newest ones that the limit keeps, within the limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "delivery/internal/ReportFile.h"

namespace {

const std::string Marker = "data/hora         : ";
const std::string Gap = "\r\n\r\n";
uint32_t Limit;  // the shipped limit, or ten times it
const long LeadUs = 2000;  // as in savekill_case.cpp

std::string ReadAll(const std::string& path) {
    std::string data;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return "<missing>";
    LARGE_INTEGER size;
    GetFileSizeEx(f, &size);
    data.resize((size_t)size.QuadPart);
    DWORD got = 0;
    if (!data.empty() && (!ReadFile(f, &data[0], (DWORD)data.size(), &got, nullptr) || got != data.size()))
        data = "<unreadable>";
    CloseHandle(f);
    return data;
}

bool WriteAll(const std::string& path, const std::string& data) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = WriteFile(f, data.data(), (DWORD)data.size(), &done, nullptr) && done == data.size();
    CloseHandle(f);
    return ok;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Stored reports (each with its separator) of different sizes and lines,
// up to just under the limit: the save of any real report passes it.
std::vector<std::string> OldReports() {
    std::vector<std::string> stored;
    std::mt19937 random(36);
    size_t total = 0;
    // The last one ends the file 100 bytes under the limit.
    for (int i = 0; total < Limit - 100; ++i) {
        std::string r = Marker + "2026-12-31 23:59\r\ncomputador        : velho " + std::to_string(i) + "\r\n";
        size_t size = 20000 + random() % 50000;
        if (total + size + 2 * 40000 > Limit) size = Limit - 100 - total - Gap.size();
        for (int line = 0; r.size() < size; ++line)
            r += "linha " + std::to_string(line) + " " + std::string(10 + (i * 7 + line * 13) % 90, (char)('a' + line % 26)) +
                 "\r\n";
        r.resize(size - 9);
        r += "\r\nfim " + std::to_string(i % 10) + "\r\n";
        stored.push_back(r + Gap);
        total += stored.back().size();
    }
    return stored;
}

// The stored reports of a file, each with its separator, split where
// reports start.
std::vector<std::string> Pieces(const std::string& data) {
    std::vector<std::string> pieces;
    int32_t at = FindReportStart(data.data(), (uint32_t)data.size(), 0);
    if (at != 0) return pieces;
    while (at >= 0) {
        int32_t next = FindReportStart(data.data(), (uint32_t)data.size(), (uint32_t)at + 1);
        pieces.push_back(data.substr(at, next < 0 ? std::string::npos : (size_t)(next - at)));
        at = next;
    }
    return pieces;
}

// The file after the save of `added` into the old stored reports: the newest
// of them, cut where the reports are known to start.
std::string Model(std::vector<std::string> stored, const std::string& added) {
    stored.push_back(added);
    size_t total = 0;
    for (const std::string& s : stored) total += s.size();
    const size_t keep = Limit - Limit / 4;
    size_t at = 0, first = 0;
    if (total > Limit)
        for (size_t i = 0; i < stored.size(); at += stored[i].size(), ++i)
            if (i > 0 && total - at < keep) {
                first = i;
                break;
            }
    std::string file;
    for (size_t i = first; i < stored.size(); ++i) file += stored[i];
    return file;
}

enum class TEnd { Parent, Own, None };

struct TTrial {
    bool Started = false, Ended = false;
    DWORD ExitCode = 0;
    double SaveSeconds = 0;  // from the save's start to its return, when it returned
    // The performance counter when the save began and when it returned, as
    // the child noted them (0: it did not get there).
    LONGLONG Began = 0, Returned = 0;
    // The save began and never returned: the end came in its middle.
    bool EndedInsideTheSave() const { return Began && !Returned; }
};

class KillDuringSave : public ::testing::Test {
protected:
    std::string dir, file, child;
    std::vector<std::string> old;
    std::string oldData;
    HANDLE job = nullptr;
    int serial = 0;

    void SetUp() override {
        char temp[MAX_PATH], exe[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        dir = std::string(temp) + "orq-savekill-" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(dir.c_str(), nullptr);
        file = dir + "bugreport.txt";
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        child = exe;
        child = child.substr(0, child.rfind('\\') + 1) + "savekill_case.exe";
        // Every child is in the job: none outlives the test.
        job = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    void TearDown() override {
        if (job) CloseHandle(job);
        DeleteFileA(file.c_str());
        DeleteFileA((file + ReportFileNewSuffix).c_str());
        RemoveDirectoryA(dir.c_str());
    }

    // One child: started, and ended `delayUs` after its save began (by us or
    // by itself), or left to end.
    TTrial Run(const std::string& tag, bool freeze, TEnd end, long delayUs) {
        TTrial t;
        const std::string started = "orqSaveKillStarted" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial);
        const std::string saved = "orqSaveKillSaved" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
        HANDLE startedEvent = CreateEventA(nullptr, TRUE, FALSE, started.c_str());
        HANDLE savedEvent = CreateEventA(nullptr, TRUE, FALSE, saved.c_str());
        const std::string clockName = "orqSaveKillClock" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial);
        HANDLE clockMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 24, clockName.c_str());
        volatile LONGLONG* clock = clockMapping ? (volatile LONGLONG*)MapViewOfFile(clockMapping, FILE_MAP_WRITE, 0, 0, 24) : nullptr;
        if (!clock) {
            ADD_FAILURE() << "no clock mapping";
            return t;
        }
        std::string command = "\"" + child + "\" \"" + file + "\" " + std::to_string(Limit) + " " + tag + " " +
                              (freeze ? "1" : "0") + " " + started + " " + saved + " " +
                              std::to_string(end == TEnd::Own ? delayUs : 0) + " " + clockName;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << command;
            CloseHandle(startedEvent);
            CloseHandle(savedEvent);
            return t;
        }
        if (job) AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
        HANDLE waits[2] = {startedEvent, pi.hProcess};
        t.Started = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
        LARGE_INTEGER f, t0, now;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        if (t.Started && end == TEnd::Parent) {
            // From the moment the child says its save is near (it begins
            // LeadUs later, see savekill_case.cpp).
            do QueryPerformanceCounter(&now);
            while ((now.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < delayUs);
            TerminateProcess(pi.hProcess, 9);
        }
        t.Ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
        if (!t.Ended) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        GetExitCodeProcess(pi.hProcess, &t.ExitCode);
        t.Started = WaitForSingleObject(startedEvent, 0) == WAIT_OBJECT_0;
        t.Began = clock[0];
        t.Returned = clock[1];
        if (t.Began && t.Returned) t.SaveSeconds = (double)(t.Returned - t.Began) / (double)f.QuadPart;
        UnmapViewOfFile((void*)clock);
        CloseHandle(clockMapping);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseHandle(startedEvent);
        CloseHandle(savedEvent);
        return t;
    }

    // The verdict on the file after a trial: the old file, whole; the new
    // one, whole; or anything else (why, in `broken`).
    enum class TVerdict { Old, New, Broken };
    TVerdict CheckFile(const std::string& tag, std::string& broken) {
        const std::string data = ReadAll(file);
        if (data == oldData) return TVerdict::Old;
        std::vector<std::string> pieces = Pieces(data);
        const std::string mark = "<<" + tag + ">>";
        std::string why;
        if (pieces.empty()) {
            why = "the file begins with no report: " + data.substr(0, 80);
        } else {
            const std::string& added = pieces.back();
            if (added.find(mark) == std::string::npos) why = "the newest report is not this trial's";
            else if (added.find(mark) != added.rfind(mark)) why = "the new report twice";
            else if (added.size() < Gap.size() || added.substr(added.size() - Gap.size()) != Gap)
                why = "the newest report is not whole";
            // Every report that the limit keeps, once, in its order, nothing else.
            else if (data != Model(old, added)) why = "neither the old file nor the new one";
            else if (data.size() > Limit && pieces.size() > 1) why = "above the limit";
        }
        if (why.empty()) return TVerdict::New;
        broken = why + " (" + std::to_string(data.size()) + " bytes, " + std::to_string(pieces.size()) + " reports)";
        return TVerdict::Broken;
    }

    // The save's time without an end: the span the random moments cover.
    double Calibrate(bool freeze) {
        double longest = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(WriteAll(file, oldData));
            const std::string tag = "cal" + std::to_string(i);
            TTrial t = Run(tag, freeze, TEnd::None, 0);
            EXPECT_TRUE(t.Started && t.Ended) << "calibration run " << i;
            EXPECT_EQ(t.ExitCode, 0u) << "the save of an undisturbed run failed";
            std::string broken;
            EXPECT_EQ(CheckFile(tag, broken), TVerdict::New) << "an undisturbed save: " << broken;
            EXPECT_FALSE(Exists(file + ReportFileNewSuffix)) << "an undisturbed save left its new file";
            if (t.SaveSeconds > longest) longest = t.SaveSeconds;
        }
        return longest;
    }

    void Trials(uint32_t limit, bool freeze, TEnd end, int count, unsigned seed) {
        Limit = limit;
        old = OldReports();
        for (const std::string& s : old) oldData += s;
        ASSERT_EQ(oldData.size(), Limit - 100);
        const double span = Calibrate(freeze);
        ASSERT_GT(span, 0.0);
        if (HasFailure()) return;
        std::mt19937 random(seed);
        // The child's save begins LeadUs after it tells us; our wake-up and
        // the end itself take a while (a few hundred microseconds under
        // Wine), so the moments begin before the save and run past it.
        const long fromUs = LeadUs - 1000, spanUs = 1000 + (long)(span * 1e6 * 1.5) + 1;
        int oldWhole = 0, newWhole = 0, brokenFiles = 0, leftovers = 0, notStarted = 0, inside = 0;
        std::string firstBroken;
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("trial " + std::to_string(i));
            // A new file that a killed trial left stays for the next save.
            leftovers += Exists(file + ReportFileNewSuffix);
            ASSERT_TRUE(WriteAll(file, oldData));
            const std::string tag = "t" + std::to_string(seed) + "-" + std::to_string(i);
            const long delayUs = fromUs + (long)(random() % (unsigned long)spanUs);
            TTrial t = Run(tag, freeze, end, delayUs);
            EXPECT_TRUE(t.Ended);
            notStarted += !t.Started;
            inside += t.EndedInsideTheSave();
            std::string broken;
            switch (CheckFile(tag, broken)) {
            case TVerdict::Old: ++oldWhole; break;
            case TVerdict::New: ++newWhole; break;
            case TVerdict::Broken:
                if (!brokenFiles++) firstBroken = "trial " + std::to_string(i) + ": " + broken;
                break;
            }
        }
        // One more, undisturbed: it saves, and nothing stays beside the file.
        ASSERT_TRUE(WriteAll(file, oldData));
        TTrial last = Run("end", freeze, TEnd::None, 0);
        EXPECT_EQ(last.ExitCode, 0u);
        std::string broken;
        EXPECT_EQ(CheckFile("end", broken), TVerdict::New) << broken;
        EXPECT_FALSE(Exists(file + ReportFileNewSuffix)) << "a leftover new file survived a save";
        printf("[ figures  ] %d trials, save %.1f ms, moments %.1f..%.1f ms: ended inside the save %d; old file whole %d, "
               "new file whole %d, broken %d; new files left by a kill %d; not started %d\n",
               count, span * 1e3, fromUs / 1e3, (fromUs + spanUs) / 1e3, inside, oldWhole, newWhole, brokenFiles,
               leftovers, notStarted);
        EXPECT_EQ(brokenFiles, 0) << "first: " << firstBroken;
        EXPECT_EQ(notStarted, 0);
        // Trials whose end never met a save would prove nothing.
        EXPECT_GE(inside * 10, count) << "too few ends came while the save ran";
    }
};

TEST_F(KillDuringSave, TerminatedByAnotherProcess) { Trials(5000000, true, TEnd::Parent, 60, 1); }

TEST_F(KillDuringSave, TerminatedAtTenTimesTheLimit) { Trials(50000000, true, TEnd::Parent, 20, 4); }

TEST_F(KillDuringSave, TerminatedWithFreezingOff) { Trials(5000000, false, TEnd::Parent, 40, 2); }

TEST_F(KillDuringSave, OwnExitProcessFromASecondThread) { Trials(5000000, false, TEnd::Own, 40, 3); }

}  // namespace
