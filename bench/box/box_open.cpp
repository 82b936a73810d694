// The first exception box of a process beside the next one, and beside a
// plain window of the box's size painted on a fresh thread: each time from
// the box's making to its painted window (Open and the paint of the window
// and its children), with a report of 64 threads' size. The first box of a
// process is measured in fresh processes (this program started again as a
// child), with and without the preparation the handling thread makes before
// its first request (PrepareBoxWindows), in alternation; medians of 5. Then
// the steps of Open one by one (TExceptionBox::OpenStageProbe) and the paint,
// for the first box beside the next box of the same process: where the first
// box's extra time goes.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box/BoxResources.h"
#include "box/ExceptionBox.h"
#include "harness.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

std::string Report() {
    std::string r;
    char line[128];
    for (int n = 0; r.size() < 206 * 1024; ++n) {
        wsprintfA(line, "%08X  ORQ00110.bpl   Diagnostico.cpp    %4d +0x%X  Telas::Rotina%05d\r\n", 0x65300000 + n * 16,
                  n % 9000, n % 16, n);
        r += line;
    }
    return r;
}

// Every message of the thread handled, so that the window is painted.
void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// The steps of Open and the paint after them, in seconds.
const char* const StepNames[] = {"window", "fonts and measures", "buttons and first focus",
                                 "message and report field", "placement", "beep", "show and activation", "paint"};
constexpr int StepCount = sizeof StepNames / sizeof StepNames[0];
struct TSteps {
    double Time[StepCount] = {};
};
TSteps* currentSteps = nullptr;
double stepStart = 0;
int stepIndex = 0;
void Probe(const char*) {
    double now = bench::Now();
    if (currentSteps && stepIndex < StepCount) currentSteps->Time[stepIndex++] = now - stepStart;
    stepStart = now;
}

// One box made, painted and destroyed; seconds from its making to its paint.
double OneBox(const std::string& report, TSteps& steps) {
    double t0 = bench::Now();
    currentSteps = &steps;
    stepStart = t0;
    stepIndex = 0;
    TExceptionBox::OpenStageProbe = Probe;
    TExceptionBox* box = new TExceptionBox(false, nullptr, nullptr, report, "", true);
    if (!box->Open()) {
        delete box;
        return -1;
    }
    stepIndex = StepCount - 1;
    stepStart = bench::Now();
    RedrawWindow(box->Window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    Probe("paint");
    TExceptionBox::OpenStageProbe = nullptr;
    double t = bench::Now() - t0;
    DestroyWindow(box->Window);
    Pump();
    delete box;
    return t;
}

// A plain window of the box's size, painted.
double PlainWindow() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = "benchPlainBox";
    RegisterClassA(&wc);
    double t0 = bench::Now();
    HWND w = CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, "benchPlainBox", "plain", WS_CAPTION | WS_SYSMENU,
                             100, 100, 538, 115, nullptr, nullptr, wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOWNORMAL);
    RedrawWindow(w, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    double t = bench::Now() - t0;
    DestroyWindow(w);
    Pump();
    return t;
}

struct TChild {
    bool Prepare;
    double PrepareTime = 0, First = 0, Next = 0, Plain = 0;
    TSteps FirstSteps, NextSteps;
};
DWORD WINAPI ChildThread(void* p) {
    TChild& c = *static_cast<TChild*>(p);
    const std::string report = Report();
    PrepareBoxResources();  // as at installation
    if (c.Prepare) {
        double t0 = bench::Now();
        PrepareBoxWindows();
        c.PrepareTime = bench::Now() - t0;
    }
    Sleep(100);  // the program goes on for a while before its first problem
    c.First = OneBox(report, c.FirstSteps);
    c.Next = OneBox(report, c.NextSteps);
    return 0;
}
DWORD WINAPI PlainThread(void* p) {
    *static_cast<double*>(p) = PlainWindow();
    return 0;
}

// Child: runs the first and the next box on a fresh thread (as the handling
// thread would), then a plain window on another fresh thread, and prints the
// figures for the parent.
int Child(bool prepare) {
    TChild c;
    c.Prepare = prepare;
    HANDLE t = CreateThread(nullptr, 0, ChildThread, &c, 0, nullptr);
    WaitForSingleObject(t, 60000);
    CloseHandle(t);
    t = CreateThread(nullptr, 0, PlainThread, &c.Plain, 0, nullptr);
    WaitForSingleObject(t, 60000);
    CloseHandle(t);
    printf("%.9f %.9f %.9f %.9f", c.PrepareTime, c.First, c.Next, c.Plain);
    for (const TSteps* steps : {&c.FirstSteps, &c.NextSteps})
        for (double t : steps->Time) printf(" %.9f", t);
    printf("\n");
    return c.First > 0 && c.Next > 0 ? 0 : 1;
}

bool RunChild(bool prepare, TChild& out) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    char temp[MAX_PATH], file[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    GetTempFileNameA(temp, "box", 0, file);
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE f = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::string command = std::string("\"") + self + "\" child " + (prepare ? "prepare" : "none");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = f;
    si.hStdError = f;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    bool ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(f);
    DWORD code = 1;
    if (ok) {
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    char text[1024] = {};
    f = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    if (f != INVALID_HANDLE_VALUE) {
        ReadFile(f, text, sizeof text - 1, &got, nullptr);
        CloseHandle(f);
    }
    DeleteFileA(file);
    out.Prepare = prepare;
    int used = 0;
    if (!ok || code != 0 ||
        sscanf(text, "%lf %lf %lf %lf%n", &out.PrepareTime, &out.First, &out.Next, &out.Plain, &used) != 4)
        return false;
    const char* rest = text + used;
    for (TSteps* steps : {&out.FirstSteps, &out.NextSteps})
        for (double& t : steps->Time) {
            if (sscanf(rest, "%lf%n", &t, &used) != 1) return false;
            rest += used;
        }
    return true;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    CrashReportSettings.showBox = On;
    if (argc == 3 && strcmp(argv[1], "child") == 0) return Child(strcmp(argv[2], "prepare") == 0);
    std::vector<double> firstPrepared, firstBare, next, plain, preparation;
    std::vector<double> stepPrepared[StepCount], stepBare[StepCount], stepNext[StepCount];
    for (int i = 0; i < 5; ++i)
        for (bool prepare : {true, false}) {
            TChild c;
            if (!RunChild(prepare, c)) {
                printf("a child could not measure its boxes (no display?)\n");
                return 1;
            }
            (prepare ? firstPrepared : firstBare).push_back(c.First);
            next.push_back(c.Next);
            plain.push_back(c.Plain);
            if (prepare) preparation.push_back(c.PrepareTime);
            for (int i = 0; i < StepCount; ++i) {
                (prepare ? stepPrepared : stepBare)[i].push_back(c.FirstSteps.Time[i]);
                stepNext[i].push_back(c.NextSteps.Time[i]);
            }
        }
    bench::Report("first box, prepared", Median(firstPrepared), "next box", Median(next));
    bench::Report("first box, prepared", Median(firstPrepared), "plain window, fresh thread", Median(plain));
    bench::Report("first box, not prepared", Median(firstBare), "next box", Median(next));
    bench::Report("first box, not prepared", Median(firstBare), "plain window, fresh thread", Median(plain));
    printf("the preparation on the handling thread, before its first request: %.2f ms\n",
           Median(preparation) * 1e3);
    printf("the steps, medians in ms: first box prepared / not prepared / next box (first prepared - next)\n");
    for (int i = 0; i < StepCount; ++i) {
        double p = Median(stepPrepared[i]) * 1e3, b = Median(stepBare[i]) * 1e3, n = Median(stepNext[i]) * 1e3;
        printf("  %-26s %7.2f %7.2f %7.2f   (%+.2f)\n", StepNames[i], p, b, n, p - n);
    }
    return 0;
}
