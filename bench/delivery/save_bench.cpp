// Appending a report to a report file at its limit, with the cut of the
// oldest reports, beside appending it to a small file; the cut's cost
// against the bytes it keeps and the size of the whole file; and the save as
// it is (the kept reports written into a new file that replaces the old one)
// beside the save as it was (the kept reports moved to the front inside the
// file's mapping and the file shortened), in one run.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "delivery/SaveAndPrint.h"
#include "verUduzore.h"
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

// ---- The save as it was: the cut in place --------------------------------------

// Appends, then (over the limit) moves the bytes from the first marker after
// which fewer than three quarters of the limit remain to the front within a
// mapping of the file, and shortens the file. Open with retries as now.
bool SaveInPlace(const std::string& fileName, const std::string& report, uint32_t maxSize) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 20 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(100);
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    char head[20];
    DWORD got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    ReadFile(file, head, sizeof head, &got, nullptr);
    const std::string text = report + "\r\n\r\n";
    SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr) && written == text.size();
    const uint32_t newSize = (uint32_t)size.QuadPart + (uint32_t)text.size();
    if (ok && newSize > maxSize) {
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        char* view = mapping ? (char*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
        int cut = -1;
        if (view) {
            const uint32_t keep = maxSize - maxSize / 4;
            cut = verUduzore::PosPChar("data/hora         : ", view, 20, (int)newSize, false, (int)(newSize - keep + 1), -1);
            if (cut > 0) memmove(view, view + cut, newSize - (uint32_t)cut);
            UnmapViewOfFile(view);
        }
        if (mapping) CloseHandle(mapping);
        if (cut > 0) {
            LARGE_INTEGER length;
            length.QuadPart = newSize - (uint32_t)cut;
            SetFilePointerEx(file, length, nullptr, FILE_BEGIN);
            SetEndOfFile(file);
        }
    }
    CloseHandle(file);
    return ok;
}

// Seconds for one save into a fresh copy of the template (the copy is not
// timed); inPlace: the save as it was.
double SaveInto(const std::string& tmpl, const std::string& file, uint32_t limit, uint64_t* after, bool inPlace = false) {
    CrashReportSettings.reportFileName.Assign(file);
    CrashReportSettings.reportFileMaxSize = (int32_t)limit;
    const std::string report = Report(999999);
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        CopyFileA(tmpl.c_str(), file.c_str(), FALSE);
        Sleep(100);  // the copy's own writing settles before the save is timed
        double t0 = bench::Now();
        if (!(inPlace ? SaveInPlace(file, report, limit) : SaveBugReport(report, nullptr, true))) printf("save failed\n");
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
    // The same saves as they were, measured beside them in this run.
    uint64_t sizeSmallBefore, sizeLimitBefore;
    const double tSmallBefore = SaveInto(small, file, 5000000, &sizeSmallBefore, true);
    const double tLimitBefore = SaveInto(atLimit, file, 5000000, &sizeLimitBefore, true);
    const double tLimitAgain = SaveInto(atLimit, file, 5000000, &sizeLimit);
    printf("%-44s %9.3f ms   %-34s %9.3f ms   ratio %.2f (sizes after %llu, %llu)\n",
           "save at 5000000, new file replaces the old", tLimitAgain * 1e3, "the same, cut in place (before)",
           tLimitBefore * 1e3, tLimitAgain / tLimitBefore, (unsigned long long)sizeLimit,
           (unsigned long long)sizeLimitBefore);
    printf("%-44s %9.3f ms   %-34s %9.3f ms   ratio %.2f\n", "save into a small file (now)", tSmall * 1e3,
           "the same, as it was (before)", tSmallBefore * 1e3, tSmall / tSmallBefore);
    for (const std::string* f : {&file, &small, &atLimit, &quarter, &big}) DeleteFileA(f->c_str());
    DeleteFileA((file + ".novo").c_str());
    RemoveDirectoryA(dir.c_str());
    return 0;
}
