// The guardian's costs, each beside its baseline in one run:
//   the program's start-up (a run that installs the crash reporter and ends)
//   with the guardian beside it and without;
//   the guardian's memory beside its program's;
//   the time from a problem whose handling is stuck to the saved report from
//   outside, beside the deadline and beside a normal problem's save;
//   the size of a minidump of Orq.exe written the guardian's way;
//   a storm of problems in a row with its guardian: one dump for the burst
//   (the program waits for it once) beside a dump and its wait per problem.
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Minidump.h"
#include "harness.h"
#include "process/GuardianHandover.h"

namespace {

std::string WinPath(const char* unixPath) {
    std::string s = std::string("Z:") + unixPath;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string Folder(const char* name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string dir = std::string(temp) + name + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\";
}

void Clean(const std::string& dir) {
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((dir + "*").c_str(), &f);
    if (h != INVALID_HANDLE_VALUE) {
        do
            if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA((dir + f.cFileName).c_str());
        while (FindNextFileA(h, &f));
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

struct TRun {
    PROCESS_INFORMATION Pi;
    std::string Out;
};

bool Start(const std::string& exe, const std::string& args, const std::string& out, TRun& run) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = si.hStdError = file;
    std::string cmd = "\"" + exe + "\" " + args;
    BOOL ok = CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &run.Pi);
    CloseHandle(file);
    run.Out = out;
    return ok;
}

std::string ReadText(const std::string& path) {
    std::string text;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD n;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n) text.append(buf, n);
    CloseHandle(f);
    return text;
}

double RunToEnd(const std::string& exe, const std::string& args, const std::string& dir) {
    TRun run;
    double t0 = bench::Now();
    if (!Start(exe, args, dir + "out.txt", run)) return -1;
    WaitForSingleObject(run.Pi.hProcess, 60000);
    double t = bench::Now() - t0;
    CloseHandle(run.Pi.hProcess);
    CloseHandle(run.Pi.hThread);
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

DWORD ChildOf(DWORD parent, const char* name) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof pe;
    DWORD found = 0;
    for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe))
        if (pe.th32ParentProcessID == parent && _stricmp(pe.szExeFile, name) == 0) found = pe.th32ProcessID;
    CloseHandle(snap);
    return found;
}

bool Memory(DWORD pid, PROCESS_MEMORY_COUNTERS_EX& m) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) return false;
    memset(&m, 0, sizeof m);
    BOOL ok = GetProcessMemoryInfo(h, (PROCESS_MEMORY_COUNTERS*)&m, sizeof m);
    CloseHandle(h);
    return ok;
}

bool WaitReady(DWORD pid, DWORD ms) {
    char name[64];
    snprintf(name, sizeof name, "%s%lX", GUARDIAN_READY_PREFIX, (unsigned long)pid);
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name)) {
            bool ok = WaitForSingleObject(e, ms) == WAIT_OBJECT_0;
            CloseHandle(e);
            return ok;
        }
        Sleep(50);
    }
    return false;
}

uint64_t FileTime(const FILETIME& f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

// From the printed fault time to the report file's last write, in seconds.
double FaultToSaved(const std::string& exe, const std::string& action, const std::string& dir) {
    DeleteFileA((dir + "bugreport.txt").c_str());
    if (RunToEnd(exe, action, dir) < 0) return -1;
    std::string out = ReadText(dir + "out.txt");
    size_t at = out.find("fault=");
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (at == std::string::npos || !GetFileAttributesExA((dir + "bugreport.txt").c_str(), GetFileExInfoStandard, &a))
        return -1;
    uint64_t fault = _strtoui64(out.c_str() + at + 6, nullptr, 10);
    return (double)(int64_t)(FileTime(a.ftLastWriteTime) - fault) / 1e7;
}

}  // namespace

int main() {
    const std::string guardian = WinPath(ORQ_DEPLOY_DIR "/" GUARDIAN_FILE_NAME);
    const std::string orq = WinPath(ORQ_DEPLOY_DIR "/Orq.exe");
    const std::string caseExe = WinPath(ORQ_TEST_BIN_DIR "/guardcase.exe");
    const std::string with = Folder("orq-guard-with"), without = Folder("orq-guard-without");
    CopyFileA(caseExe.c_str(), (with + "guardcase.exe").c_str(), FALSE);
    CopyFileA(guardian.c_str(), (with + GUARDIAN_FILE_NAME).c_str(), FALSE);
    CopyFileA(caseExe.c_str(), (without + "guardcase.exe").c_str(), FALSE);

    // Start-up: the runs alternate, so that both see the same machine.
    std::vector<double> a, b;
    for (int i = 0; i < 12; ++i) {
        a.push_back(RunToEnd(with + "guardcase.exe", "quick", with));
        b.push_back(RunToEnd(without + "guardcase.exe", "quick", without));
    }
    bench::Report("start-up and end, guardian (median)", Median(a), "without guardian", Median(b));
    bench::Report("start-up and end, guardian (best)", *std::min_element(a.begin(), a.end()), "without guardian",
                  *std::min_element(b.begin(), b.end()));

    // Memory of the guardian beside its program's, while both run.
    TRun idle;
    if (Start(with + "guardcase.exe", "idle", with + "out.txt", idle)) {
        DWORD child = 0;
        if (WaitReady(idle.Pi.dwProcessId, 30000)) child = ChildOf(idle.Pi.dwProcessId, GUARDIAN_FILE_NAME);
        PROCESS_MEMORY_COUNTERS_EX g, p;
        if (child && Memory(child, g) && Memory(idle.Pi.dwProcessId, p)) {
            printf("%-40s %10lu KB   %-28s %10lu KB   ratio %.2f\n", "guardian committed (pagefile) bytes", (unsigned long)(g.PagefileUsage / 1024),
                   "its program's", (unsigned long)(p.PagefileUsage / 1024), (double)g.PagefileUsage / (double)p.PagefileUsage);
            printf("%-40s %10lu KB   %-28s %10lu KB   ratio %.2f\n", "guardian working set", (unsigned long)(g.WorkingSetSize / 1024),
                   "its program's", (unsigned long)(p.WorkingSetSize / 1024), (double)g.WorkingSetSize / (double)p.WorkingSetSize);
        } else {
            printf("guardian memory: the guardian was not found\n");
        }
        WaitForSingleObject(idle.Pi.hProcess, 30000);
        CloseHandle(idle.Pi.hProcess);
        CloseHandle(idle.Pi.hThread);
    }

    // From the fault to the saved report.
    double stuck = FaultToSaved(with + "guardcase.exe", "handling-stuck", with);
    double normal = FaultToSaved(with + "guardcase.exe", "normal", with);
    printf("%-40s %10.2f s    %-28s %10.2f s    ratio %.2f\n", "stuck handling: fault to outside report", stuck,
           "the deadline", GuardianReportDeadlineMs / 1000.0, stuck / (GuardianReportDeadlineMs / 1000.0));
    printf("%-40s %10.2f s    %-28s %10.2f s    ratio %.2f\n", "stuck handling: fault to outside report", stuck,
           "a normal problem's save", normal, normal > 0 ? stuck / normal : 0.0);

    // A storm: the program reports its problems one after the other, each
    // saved by the program, with the guardian beside it.
    {
        const int problems = 16;
        std::vector<double> burst, each;
        const std::string args = "storm " + std::to_string(problems);
        for (int i = 0; i < 3; ++i) {
            DeleteFileA((with + "bugreport.txt").c_str());
            burst.push_back(RunToEnd(with + "guardcase.exe", args, with));
            DeleteFileA((with + "bugreport.txt").c_str());
            each.push_back(RunToEnd(with + "guardcase.exe", args + " each", with));
        }
        char label[64];
        snprintf(label, sizeof label, "storm of %d problems, one dump (median)", problems);
        bench::Report(label, Median(burst), "a dump per problem", Median(each));
    }

    // A dump of Orq.exe as the guardian writes them (its own guardian beside it).
    const std::string orqDir = Folder("orq-guard-orq");
    CopyFileA(orq.c_str(), (orqDir + "Orq.exe").c_str(), FALSE);
    CopyFileA(guardian.c_str(), (orqDir + GUARDIAN_FILE_NAME).c_str(), FALSE);
    TRun orqRun;
    if (Start(orqDir + "Orq.exe", "", orqDir + "out.txt", orqRun)) {
        if (WaitReady(orqRun.Pi.dwProcessId, 60000)) {
            Sleep(2000);  // its main window up
            HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, orqRun.Pi.dwProcessId);
            double t0 = bench::Now();
            std::string dump = guardian::WriteMinidump(h, orqRun.Pi.dwProcessId, 0, 0, (orqDir + "bugreport.txt").c_str());
            double t = bench::Now() - t0;
            WIN32_FILE_ATTRIBUTE_DATA d;
            if (!dump.empty() && GetFileAttributesExA(dump.c_str(), GetFileExInfoStandard, &d)) {
                WIN32_FILE_ATTRIBUTE_DATA exe;
                GetFileAttributesExA((orqDir + "Orq.exe").c_str(), GetFileExInfoStandard, &exe);
                printf("%-40s %10lu KB   %-28s %10lu KB   ratio %.2f (written in %.2f s)\n", "minidump of Orq.exe",
                       d.nFileSizeLow / 1024, "Orq.exe's file", exe.nFileSizeLow / 1024,
                       (double)d.nFileSizeLow / exe.nFileSizeLow, t);
            } else {
                printf("minidump of Orq.exe: not written\n");
            }
            CloseHandle(h);
        } else {
            printf("minidump of Orq.exe: its guardian did not start\n");
        }
        // Exit code 0: an end its guardian does not report.
        TerminateProcess(orqRun.Pi.hProcess, 0);
        WaitForSingleObject(orqRun.Pi.hProcess, 10000);
        CloseHandle(orqRun.Pi.hProcess);
        CloseHandle(orqRun.Pi.hThread);
    }
    Sleep(500);  // the guardians' last look at their ended programs
    Clean(with);
    Clean(without);
    Clean(orqDir);
    return 0;
}
