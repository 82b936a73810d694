// The report file: appending a report and cutting the oldest ones away in
// place once the file passes its limit.
#include "delivery/internal/ReportFile.h"

#include <string.h>

#include "System.h"
#include "verUduzore.h"

const char ReportStartMarker[] = "data/hora         : ";
static_assert(sizeof(ReportStartMarker) == ReportStartMarkerLength + 1, "the marker is the 20-character label");

TReportFileWrite ReportFileWrite = &WriteFile;

int32_t FindReportCut(const char* data, uint32_t size, uint32_t maxSize) {
    const uint32_t keep = maxSize - maxSize / 4;
    if (size > 0x7fffffffu) return -1;
    // The first start after which fewer than keep bytes remain lies past
    // size - keep; the starts before it cannot qualify, so the search skips
    // them and costs what is kept, not what is cut.
    const uint32_t from = size >= keep ? size - keep + 1 : 0;
    if (from >= size) return -1;
    return verUduzore::PosPChar(ReportStartMarker, data, ReportStartMarkerLength, (int)size, false, (int)from, -1);
}

namespace {

HANDLE OpenReportFile(const std::string& fileName) {
    for (int attempt = 0;; ++attempt) {
        // No sharing: one save at a time, so that reports never interleave.
        HANDLE file = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        // Another instance saving at this moment, or a viewer, holds it:
        // waiting a little keeps the report instead of losing it.
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || attempt >= ReportFileOpenRetries)
            return INVALID_HANDLE_VALUE;
        Sleep(ReportFileOpenRetryMs);
    }
}

bool SetFileLength(HANDLE file, int64_t length) {
    LARGE_INTEGER position;
    position.QuadPart = length;
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// A file that is new, empty or begins with a report start: ours to empty and cut.
bool HoldsReports(HANDLE file, int64_t size) {
    if (size == 0) return true;
    char head[ReportStartMarkerLength];
    DWORD got = 0;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ReadFile(file, head, sizeof head, &got, nullptr) &&
           got == sizeof head && memcmp(head, ReportStartMarker, sizeof head) == 0;
}

// Moves the bytes from a cut offset to the end to the front within a
// mapping of the file and then shortens the file; the part that is cut is
// never read. findCut gives the offset (-1: nothing is cut). False when the
// file could not be mapped or the view failed.
template <class FindCut>
bool CutFileFront(HANDLE file, uint32_t size, FindCut findCut) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (!mapping) return false;
    int32_t cut = -1;
    bool viewed = false;
    char* view = (char*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view) {
        // A view faults when the disk fails under it: then the length stays.
        viewed = !System::TryExcept(
            [&] {
                cut = findCut(view);
                if (cut > 0) memmove(view, view + cut, size - (uint32_t)cut);
            },
            [&](System::TObject*) { cut = -1; });
        UnmapViewOfFile(view);
    }
    // A mapped file cannot be shortened: the mapping goes first.
    CloseHandle(mapping);
    if (cut > 0) return SetFileLength(file, (int64_t)size - cut) && viewed;
    return viewed;
}

bool AppendToOpenFile(HANDLE file, const std::string& report, uint32_t maxSize, TReportFileOwner owner) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return false;
    const bool holdsReports = owner == TReportFileOwner::ReportFile || HoldsReports(file, size.QuadPart);
    std::string text = report;
    text += "\r\n\r\n";
    if (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN)) return false;
    DWORD written = 0;
    if (!ReportFileWrite(file, text.data(), (DWORD)text.size(), &written, nullptr) || written != text.size()) {
        // No half report stays behind, and the file is not cut for it.
        SetFileLength(file, size.QuadPart);
        return false;
    }
    const int64_t oldSize = size.QuadPart, newSize = oldSize + (int64_t)text.size();
    if (!holdsReports || newSize > 0x7fffffff) return true;
    if (maxSize == 0) {
        // Only the newest report stays. It is written behind the old ones
        // first and moved to the front once it is complete, so that a failed
        // write keeps the old report; when the file cannot be mapped it is
        // emptied and the report written again.
        if (oldSize > 0 && !CutFileFront(file, (uint32_t)newSize, [&](const char*) { return (int32_t)oldSize; })) {
            if (!SetFileLength(file, 0)) return false;
            if (!ReportFileWrite(file, text.data(), (DWORD)text.size(), &written, nullptr) || written != text.size()) {
                SetFileLength(file, 0);
                return false;
            }
        }
    } else if (newSize > (int64_t)maxSize) {
        CutFileFront(file, (uint32_t)newSize,
                     [&](const char* data) { return FindReportCut(data, (uint32_t)newSize, maxSize); });
    }
    return true;
}

}  // namespace

bool AppendReportToFile(const std::string& fileName, const std::string& report, uint32_t maxSize,
                        TReportFileOwner owner) {
    bool written = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    System::TryExcept(
        [&] {
            System::TryFinally(
                [&] {
                    file = OpenReportFile(fileName);
                    if (file != INVALID_HANDLE_VALUE) written = AppendToOpenFile(file, report, maxSize, owner);
                },
                [&] {
                    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
                    file = INVALID_HANDLE_VALUE;
                });
        },
        [&](System::TObject*) { written = false; });
    return written;
}
