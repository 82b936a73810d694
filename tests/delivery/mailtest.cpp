// Calls MailBugReport once. argv[1] names a parameter file of lines
// "name hex-bytes" (written by the test): settings fields to change (see
// Apply), and for the call: report, screenshot, silent, owner ("topmost" or
// "plain": a window of this program becomes the owner), freeze ("1": a
// spinning thread of this program is frozen around the call, its count shared
// through the mapping named by ORQ_DOUBLE_WATCH), loaderlock ("1": the call
// is made holding the loader lock). Prints "outcome N" and what it saw.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "delivery/MailBugReport.h"
#include "settings/CrashReportSettings.h"

namespace {

std::map<std::string, std::string> P;

std::string FromHex(const char* hex) {
    std::string out;
    for (; hex[0] && hex[1]; hex += 2) {
        char pair[3] = {hex[0], hex[1], 0};
        out += (char)strtoul(pair, nullptr, 16);
    }
    return out;
}

bool Has(const char* name) { return P.count(name) > 0; }

void Apply() {
    TCrashReportSettings& s = CrashReportSettings;
    struct { const char* Name; TSettingBool* Field; } bools[] = {
        {"attachReport", &s.attachReport}, {"deleteAttachmentAfterMail", &s.deleteAttachmentAfterMail},
        {"mailViaDirectSmtp", &s.mailViaDirectSmtp}, {"mailViaSmtpServer", &s.mailViaSmtpServer},
        {"mailViaMapi", &s.mailViaMapi}, {"mailViaClient", &s.mailViaClient},
    };
    for (auto& b : bools)
        if (Has(b.Name)) *b.Field = P[b.Name] == "1";
    if (Has("mailAddress")) s.mailAddress.Assign(P["mailAddress"]);
    if (Has("mailSubject")) s.mailSubject.Assign(P["mailSubject"]);
    if (Has("smtpServer")) s.smtpServer.Assign(P["smtpServer"]);
    if (Has("smtpPort")) s.smtpPort = atoi(P["smtpPort"].c_str());
    if (Has("mailSuccessText")) s.mailSuccessText.Assign(P["mailSuccessText"]);
    if (Has("mailFailureText")) s.mailFailureText.Assign(P["mailFailureText"]);
    if (Has("reportFileName")) s.reportFileName.Assign(P["reportFileName"]);
}

volatile LONG* Counter;

DWORD WINAPI Spin(void*) {
    for (;;) {
        InterlockedIncrement(Counter);
        Sleep(1);
    }
}

LONG Moved(DWORD ms) {
    LONG before = *Counter;
    Sleep(ms);
    return *Counter - before;
}

CRITICAL_SECTION* PebLoaderLock() {
    char* peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    return *(CRITICAL_SECTION**)(peb + 0xA0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 3;
    static char line[1 << 20];
    while (fgets(line, sizeof line, f)) {
        char* blank = strchr(line, ' ');
        if (!blank) continue;
        *blank = 0;
        blank[1 + strcspn(blank + 1, "\r\n")] = 0;
        P[line] = FromHex(blank + 1);
    }
    fclose(f);
    Apply();

    HWND owner = nullptr;
    if (Has("owner"))
        owner = CreateWindowExA(P["owner"] == "topmost" ? WS_EX_TOPMOST : 0, "STATIC", "mailtest owner",
                                WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr, nullptr, nullptr, nullptr);

    HANDLE mapping = nullptr;
    bool freeze = P["freeze"] == "1";
    if (freeze) {
        char name[64];
        if (!GetEnvironmentVariableA("ORQ_DOUBLE_WATCH", name, sizeof name)) return 4;
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
        Counter = (volatile LONG*)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG));
        if (AttachThreadRegistry() != raCreated) return 5;
        CloseHandle(CreateThread(nullptr, 0, Spin, nullptr, 0, nullptr));
        while (*Counter < 10) Sleep(1);
        FreezeThreads();
        printf("frozen_before_moved %ld\n", (long)Moved(200));
    }

    CRITICAL_SECTION* loaderLock = P["loaderlock"] == "1" ? PebLoaderLock() : nullptr;
    if (loaderLock) EnterCriticalSection(loaderLock);
    MailOutcome outcome = MailBugReport(P["report"], P["screenshot"], owner, P["silent"] == "1");
    if (loaderLock) LeaveCriticalSection(loaderLock);
    printf("outcome %d\n", (int)outcome);
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    printf("tempdir %s\n", temp);

    if (owner) {
        printf("owner_topmost_after %d\n", (GetWindowLongA(owner, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0);
        DestroyWindow(owner);
    }
    if (freeze) {
        printf("frozen_after_moved %ld\n", (long)Moved(200));
        ThawThreads();
        printf("thawed_moved %ld\n", (long)Moved(200));
        DetachThreadRegistry();
    }
    fflush(stdout);
    // The spinning thread is still running: leave without waiting for it.
    ExitProcess(0);
}
