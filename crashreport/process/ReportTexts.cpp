/*
 * Turns raw values (moments, durations, memory and disk sizes, a command line, a file's date) into
 * the short texts of a report. Both uptime routines reduce their source to whole seconds and hand
 * them to DurationToStr, while moments are written digit by digit through TimeText. The routines
 * share no state and need no order of calls.
 */
#include "process/ReportTexts.h"

#include <string.h>

#include "verUduzore.h"

using verUduzore::IntToStrEx;

std::string OneLine(std::string text) {
    // Without the cast, bytes from 128 up would be negative where char is signed, and accented
    // letters would turn into '?'.
    for (char& ch : text)
        if ((unsigned char)ch < 32 || ch == 127) ch = '?';
    return text;
}

namespace {

// Digits of our own: the first line of a report is written before anything
// that can fail (it marks where the report starts in the report file).
void PutDigits(std::string& text, unsigned value, int digits) {
    // Ten places hold the largest 32-bit value. Digits are gathered lowest first and written out
    // backwards: 7 with two digits is stored as '7', '0' and appended as "07".
    char b[10];
    int n = 0;
    do {
        b[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < 10);
    while (n < digits && n < 10) b[n++] = '0';
    while (n) text += b[--n];
}

std::string CountText(int64_t count, const char* unit) {
    if (count == 0) return "";
    if (count == 1) return std::string("1 ") + unit + " ";
    return IntToStrEx(count, 1, '0') + " " + unit + "s ";
}

}  // namespace

std::string TimeText(const SYSTEMTIME& t) {
    std::string text;
    text.reserve(16);
    PutDigits(text, t.wYear, 4);
    text += '-';
    PutDigits(text, t.wMonth, 2);
    text += '-';
    PutDigits(text, t.wDay, 2);
    text += ' ';
    PutDigits(text, t.wHour, 2);
    text += ':';
    PutDigits(text, t.wMinute, 2);
    return text;
}

// Keeps the two largest units and drops the rest: 90061 seconds give "1 dia 1 hora ", with a
// trailing space. Zero seconds give an empty text, which UpTimeSince relies on.
std::string DurationToStr(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t hours = (seconds / 3600) % 24;
    if (days != 0) return CountText(days, "dia") + CountText(hours, "hora");
    if (hours != 0) return CountText(hours, "hora") + CountText((seconds / 60) % 60, "minuto");
    return CountText((seconds / 60) % 60, "minuto") + CountText(seconds % 60, "segundo");
}

std::string GetSystemUpTime() {
    LARGE_INTEGER counter, frequency;
    if (!QueryPerformanceCounter(&counter)) counter.QuadPart = 0;
    if (!QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
    // A zero frequency must not reach the division below.
    if (counter.QuadPart == 0 || frequency.QuadPart == 0) return "";
    return DurationToStr(counter.QuadPart / frequency.QuadPart);
}

std::string UpTimeSince(const SYSTEMTIME& since) {
    FILETIME now, then;
    GetSystemTimeAsFileTime(&now);
    // An unwritten moment (all zero) is no valid date and converts to nothing.
    if (!SystemTimeToFileTime(&since, &then)) return "";
    // Both times are UTC counts of 100 ns, so since must be in UTC too.
    int64_t difference = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime) -
                         (int64_t)(((uint64_t)then.dwHighDateTime << 32) | then.dwLowDateTime);
    std::string text = DurationToStr(difference / 10000000);
    // Less than a second: 2500000 units give 0 seconds, then 250 milliseconds.
    if (text.empty()) text = IntToStrEx(difference / 10000, 1, '0') + " milisegundos";
    return text;
}

std::string MemoryText(uint64_t available, uint64_t total) {
    // Adding half a megabyte rounds to the nearest: 1.5 MB shows as 2.
    const int64_t freeMb = (int64_t)((available + 524288u) >> 20), totalMb = (int64_t)((total + 524288u) >> 20);
    return IntToStrEx(freeMb, 1, '0') + "/" + IntToStrEx(totalMb, 1, '0') + " MB (livre/total)\r\n";
}

std::string DiskFreeText(char drive, TGetDiskFreeSpaceEx getDiskFreeSpaceEx) {
    if (drive == '\\') return "";
    char root[4] = {drive, ':', '\\', 0};
    uint64_t freeBytes = 0;
    if (getDiskFreeSpaceEx) {
        ULARGE_INTEGER available, total, totalFree;
        // The drive's free space as a whole, not what quotas leave this user.
        if (getDiskFreeSpaceEx(root, &available, &total, &totalFree)) freeBytes = totalFree.QuadPart;
    } else {
        DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
        // Widened before multiplying, as a 32-bit product would wrap at 4 GB. On failure the size
        // stays 0.
        if (GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
            freeBytes = (uint64_t)sectorsPerCluster * bytesPerSector * freeClusters;
    }
    return std::string("(") + verUduzore::UpChar(drive) + ":) " + verUduzore::SizeToStr(freeBytes);
}

bool HasParameters(const char* commandLine) {
    const char* p = commandLine;
    while (*p == ' ' || *p == '\t') ++p;
    // Blanks inside quotes belong to the program's name, so "C:\My App\a.exe" alone has no
    // parameters.
    bool quoted = false;
    for (; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        else if (!quoted && (*p == ' ' || *p == '\t')) break;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p != 0;
}

std::string FileWriteTimeText(const std::string& path) {
    WIN32_FIND_DATAA found;
    HANDLE find = path.empty() ? INVALID_HANDLE_VALUE : FindFirstFileA(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return "";
    FindClose(find);
    FILETIME local;
    SYSTEMTIME written;
    // If a conversion fails, the text is "0000-00-00 00:00" and not leftover stack contents.
    memset(&written, 0, sizeof written);
    if (FileTimeToLocalFileTime(&found.ftLastWriteTime, &local)) FileTimeToSystemTime(&local, &written);
    return TimeText(written);
}
