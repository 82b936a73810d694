// Appending a report to a report file at its limit, with the cut of the
// oldest reports, beside appending it to a small file; and the cut's cost
// against the bytes it keeps and the size of the whole file, in one run.
#include <windows.h>
#include <stdio.h>

#include <string>

#include "delivery/SaveAndPrint.h"
#include "harness.h"
#include "settings/CrashReportSettings.h"

TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

const size_t kReportSize = 10000;  // a report of about a hundred lines

std::string Report(int n) {
    std::string r = "data/hora         : " + std::to_string(n) + "\r\n";
    while (r.size() < kReportSize) r += "linha de um relat\xf3rio de erros com texto qualquer\r\n";
    r.resize(kReportSize);
    return r;
}

// A file of whole stored reports, at least size bytes.
void MakeTemplate(const std::string& path, size_t size) {
    std::string data;
    for (int n = 0; data.size() < size; ++n) data += Report(n) + "\r\n\r\n";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    WriteFile(f, data.data(), (DWORD)data.size(), &done, nullptr);
    CloseHandle(f);
}

uint64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
    return ((uint64_t)a.nFileSizeHigh << 32) | a.nFileSizeLow;
}

// Seconds for one save into a fresh copy of the template (the copy is not timed).
double SaveInto(const std::string& tmpl, const std::string& file, uint32_t limit, uint64_t* after) {
    CrashReportSettings.reportFileName.Assign(file);
    CrashReportSettings.reportFileMaxSize = (int32_t)limit;
    const std::string report = Report(999999);
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        CopyFileA(tmpl.c_str(), file.c_str(), FALSE);
        Sleep(100);  // the copy's own writing settles before the save is timed
        double t0 = bench::Now();
        if (!SaveBugReport(report, nullptr, true)) printf("save failed\n");
        double t = bench::Now() - t0;
        if (t < best) best = t;
    }
    *after = FileSize(file);
    return best;
}

}  // namespace

int main() {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    const std::string dir = std::string(temp) + "orq-save-bench-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "bugreport.txt", small = dir + "small.txt", atLimit = dir + "limit.txt",
                      quarter = dir + "quarter.txt", big = dir + "big.txt";
    MakeTemplate(small, 2 * kReportSize);
    MakeTemplate(atLimit, 5000000 - kReportSize);  // the save passes 5000000
    MakeTemplate(quarter, 1250000 - kReportSize);  // the same at a quarter of the limit
    MakeTemplate(big, 20000000);                   // far above the limit: the same bytes kept
    uint64_t sizeSmall, sizeLimit, sizeQuarter, sizeBig;
    const double tSmall = SaveInto(small, file, 5000000, &sizeSmall);
    const double tLimit = SaveInto(atLimit, file, 5000000, &sizeLimit);
    const double tQuarter = SaveInto(quarter, file, 1250000, &sizeQuarter);
    const double tBig = SaveInto(big, file, 5000000, &sizeBig);
    printf("file sizes after the save: small %llu, at 5000000 %llu, at 1250000 %llu, from 20000000 %llu\n",
           (unsigned long long)sizeSmall, (unsigned long long)sizeLimit, (unsigned long long)sizeQuarter,
           (unsigned long long)sizeBig);
    printf("%-44s %9.3f ms   %-34s %9.3f ms   ratio %.1f\n", "save at the limit 5000000, with the cut", tLimit * 1e3,
           "save into a small file", tSmall * 1e3, tLimit / tSmall);
    printf("%-44s %9.3f ms   %-34s %9.3f ms   ratio %.2f (kept bytes ratio %.2f)\n",
           "cut keeping < 3750000 bytes", tLimit * 1e3, "cut keeping < 937500 bytes", tQuarter * 1e3,
           tLimit / tQuarter, (double)sizeLimit / (double)sizeQuarter);
    printf("%-44s %9.3f ms   %-34s %9.3f ms   ratio %.2f (whole file ratio %.2f)\n",
           "cut of a 20000000-byte file, same kept", tBig * 1e3, "cut of a 5000000-byte file", tLimit * 1e3,
           tBig / tLimit, 20000000.0 / 5000000.0);
    for (const std::string* f : {&file, &small, &atLimit, &quarter, &big}) DeleteFileA(f->c_str());
    RemoveDirectoryA(dir.c_str());
    return 0;
}
