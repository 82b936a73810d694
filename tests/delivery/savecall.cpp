// savecall: saves or prints reports the way the crash reporter does, for the
// end-to-end tests of the report file, the save dialog and the printout.
//   savecall save MODE NAME LIMIT COUNT TAG [CAPTION]
//       MODE auto, dialog, or auto-slow (automatic, and each replacement of
//       the file waits 30 ms before it is done, which widens the moment in
//       which the report file is closed but not yet replaced); NAME the
//       reportFileName setting; COUNT reports
//       "data/hora         : TAG i" with a few lines each; CAPTION saveCaption.
//       Prints "saved i 0|1" per report; exit code: the number of failures.
//   savecall print FILE CAPTION
//       Prints the report read from FILE with printCaption CAPTION; exit code
//       0 printed, 1 not.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "delivery/SaveAndPrint.h"
#include "delivery/internal/ReportFile.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

std::string ReadFileText(const char* path) {
    std::string data;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return data;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) data.append(buf, got);
    CloseHandle(f);
    return data;
}

BOOL WINAPI SlowReplace(LPCSTR from, LPCSTR to, DWORD flags) {
    Sleep(30);
    return MoveFileExA(from, to, flags);
}

int Save(int argc, char** argv) {
    if (argc < 7) return 2;
    const bool automatic = strcmp(argv[2], "auto") == 0 || strcmp(argv[2], "auto-slow") == 0;
    if (strcmp(argv[2], "auto-slow") == 0) ReportFileReplace = &SlowReplace;
    CrashReportSettings.reportFileName.Assign(std::string(argv[3]));
    CrashReportSettings.reportFileMaxSize = (int32_t)strtoul(argv[4], nullptr, 10);
    const int count = atoi(argv[5]);
    if (argc > 7) CrashReportSettings.saveCaption.Assign(std::string(argv[7]));
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        // Lines of different lengths, so that a torn report shows.
        std::string report = "data/hora         : " + std::string(argv[6]) + " " + std::to_string(i) + "\r\n";
        for (int line = 0; line < 8; ++line)
            report += "linha " + std::to_string(line) + " " + std::string(20 + (i * 7 + line * 13) % 60, 'a' + line) +
                      "\r\n";
        report += "fim " + std::string(argv[6]) + " " + std::to_string(i);
        const bool saved = SaveBugReport(report, nullptr, automatic);
        printf("saved %d %d\n", i, saved ? 1 : 0);
        fflush(stdout);
        if (!saved) ++failures;
    }
    return failures;
}

int Print(int argc, char** argv) {
    if (argc < 4) return 2;
    CrashReportSettings.printCaption.Assign(std::string(argv[3]));
    const bool printed = PrintBugReport(ReadFileText(argv[2]), nullptr);
    printf("printed %d\n", printed ? 1 : 0);
    return printed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "save") == 0) return Save(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "print") == 0) return Print(argc, argv);
    return 2;
}
