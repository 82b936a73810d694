// The report file: appending a report, and once the file passes its limit
// replacing it by a new file that holds the newest reports.
#include "delivery/internal/ReportFile.h"

#include <string.h>

#include "System.h"
#include "verUduzore.h"

const char ReportStartMarker[] = "data/hora         : ";
static_assert(sizeof(ReportStartMarker) == ReportStartMarkerLength + 1, "the marker is the 20-character label");
const char ReportSeparator[] = "\r\n\r\n";
static_assert(sizeof(ReportSeparator) == ReportSeparatorLength + 1, "the separator is CR LF CR LF");
const char ReportFileNewSuffix[] = ".novo";

TReportFileWrite ReportFileWrite = &WriteFile;
TReportFileReplace ReportFileReplace = &MoveFileExA;

// ---- Where stored reports start ---------------------------------------------

namespace {

// A separator followed by the marker: the only way a report after the first
// can start.
const char SeparatedStart[] = "\r\n\r\ndata/hora         : ";
constexpr int SeparatedStartLength = ReportSeparatorLength + ReportStartMarkerLength;
static_assert(sizeof(SeparatedStart) == SeparatedStartLength + 1, "separator and marker");

}  // namespace

bool IsReportStart(const char* data, uint32_t size, uint32_t at) {
    if (at > size || size - at < (uint32_t)ReportStartMarkerLength) return false;
    if (memcmp(data + at, ReportStartMarker, ReportStartMarkerLength) != 0) return false;
    return at == 0 || (at >= (uint32_t)ReportSeparatorLength &&
                       memcmp(data + at - ReportSeparatorLength, ReportSeparator, ReportSeparatorLength) == 0);
}

int32_t FindReportStart(const char* data, uint32_t size, uint32_t from) {
    if (size > 0x7fffffffu || from >= size) return -1;
    if (from == 0 && IsReportStart(data, size, 0)) return 0;
    // A start past the beginning is a separator and the marker, the
    // separator ending at or after from.
    const uint32_t at = from >= (uint32_t)ReportSeparatorLength ? from - ReportSeparatorLength : 0;
    int found = verUduzore::PosPChar(SeparatedStart, data, SeparatedStartLength, (int)size, false, (int)at, -1);
    return found < 0 ? -1 : found + ReportSeparatorLength;
}

int32_t FindReportCut(const char* data, uint32_t size, uint32_t maxSize) {
    const uint32_t keep = maxSize - maxSize / 4;
    if (size > 0x7fffffffu) return -1;
    // The first start after which fewer than keep bytes remain lies past
    // size - keep; the starts before it cannot qualify, so the search skips
    // them and costs what is kept, not what is cut.
    return FindReportStart(data, size, size >= keep ? size - keep + 1 : 0);
}

std::string StoredReportText(const std::string& report) {
    std::string stored;
    size_t done = 0;
    for (size_t at = report.find(SeparatedStart); at != std::string::npos;
         at = report.find(SeparatedStart, at + SeparatedStartLength)) {
        if (stored.empty()) stored.reserve(report.size() + 16);
        stored.append(report, done, at + ReportSeparatorLength - done);
        stored += ' ';
        done = at + ReportSeparatorLength;
    }
    if (stored.empty()) return report;
    stored.append(report, done, std::string::npos);
    return stored;
}

namespace {

// ---- Taking turns -------------------------------------------------------------

// Every save of one report file, from any process of the program, holds this
// mutex from opening the file to its replacement: a file that is open cannot
// be replaced, so the replacement closes the report file first, and in that
// moment no other save may write into the file that is about to go. The name
// is the full path's (letter case folded); two paths that meet in one name
// only take turns needlessly. The wait is bounded: a holder that hangs (or is
// one of this process's threads held by a freeze) costs the wait, after
// which the save goes on without its turn. Null when it goes on so.
HANDLE TakeReportFileTurn(const std::string& fileName) {
    char full[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(fileName.c_str(), sizeof full, full, nullptr);
    const char* path = n && n < sizeof full ? full : fileName.c_str();
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char* p = path; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        if (c == '/') c = '\\';
        hash = (hash ^ c) * 16777619u;
    }
    char name[] = "rezEzudarReportFile00000000";
    for (int i = 0; i < 8; ++i) name[sizeof name - 2 - i] = "0123456789ABCDEF"[(hash >> (4 * i)) & 15];
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (!mutex) return nullptr;
    // Abandoned: its holder died in the middle of a save, which leaves the
    // file whole; the turn is ours.
    DWORD wait = WaitForSingleObject(mutex, ReportFileLockWaitMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return mutex;
    CloseHandle(mutex);
    return nullptr;
}

void EndReportFileTurn(HANDLE mutex) {
    if (!mutex) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// ---- The file -----------------------------------------------------------------

bool Retryable(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

HANDLE OpenReportFile(const std::string& fileName) {
    for (int attempt = 0;; ++attempt) {
        // No sharing: nobody reads a file in the middle of a save.
        HANDLE file = CreateFileA(fileName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        // A viewer (or a save of an older program) holds it: waiting a
        // little keeps the report instead of losing it.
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

bool ReadAt(HANDLE file, int64_t offset, char* buffer, DWORD length) {
    DWORD got = 0;
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, buffer, length, &got, nullptr) &&
           got == length;
}

// A file that is new, empty or begins with a report start: ours to empty and cut.
bool HoldsReports(HANDLE file, int64_t size) {
    if (size == 0) return true;
    char head[ReportStartMarkerLength];
    return ReadAt(file, 0, head, sizeof head) && memcmp(head, ReportStartMarker, sizeof head) == 0;
}

bool EndsWithSeparator(HANDLE file, int64_t size) {
    char tail[ReportSeparatorLength];
    return size >= ReportSeparatorLength && ReadAt(file, size - ReportSeparatorLength, tail, sizeof tail) &&
           memcmp(tail, ReportSeparator, sizeof tail) == 0;
}

bool WriteWhole(HANDLE file, const char* data, uint32_t length) {
    DWORD written = 0;
    return length == 0 || (ReportFileWrite(file, data, length, &written, nullptr) && written == length);
}

bool AppendInPlace(HANDLE file, int64_t oldSize, const std::string& added) {
    LARGE_INTEGER end;
    end.QuadPart = oldSize;
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) return false;
    if (!WriteWhole(file, added.data(), (uint32_t)added.size())) {
        // No half report stays behind.
        SetFileLength(file, oldSize);
        return false;
    }
    return true;
}

// ---- The replacement ----------------------------------------------------------

enum class TNewFile { Written, NotCreated, NotWritten };

// The new file: the kept part of the old file, then the added text; flushed
// to the disk, so that once it has the report file's name its content is
// there too. A new file that is not complete is removed.
TNewFile WriteNewFile(const std::string& newName, const char* kept, uint32_t keptLength, const char* added,
                      uint32_t addedLength) {
    // CREATE_ALWAYS: a new file that a killed save left is used again.
    HANDLE file = CreateFileA(newName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return TNewFile::NotCreated;
    const bool whole = WriteWhole(file, kept, keptLength) && WriteWhole(file, added, addedLength) && FlushFileBuffers(file);
    CloseHandle(file);
    if (whole) return TNewFile::Written;
    DeleteFileA(newName.c_str());
    return TNewFile::NotWritten;
}

// Puts the new file in the report file's place in one step. A viewer that
// opened the report file meanwhile is waited for as when opening; when it
// cannot be done the new file goes and the report file stays as it was.
bool PutInPlace(const std::string& newName, const std::string& fileName) {
    for (int attempt = 0;; ++attempt) {
        if (ReportFileReplace(newName.c_str(), fileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        if (!Retryable(GetLastError()) || attempt >= ReportFileOpenRetries) break;
        Sleep(ReportFileOpenRetryMs);
    }
    DeleteFileA(newName.c_str());
    return false;
}

// The cut in the old file and the added text seen as one: the offset of the
// first byte kept, or -1 when nothing qualifies (then nothing is cut). The
// added text's report starts at addedStart within it.
int64_t FindCutWithAdded(const char* old, uint32_t oldSize, const std::string& added, uint32_t addedStart,
                         uint32_t maxSize) {
    const uint64_t newSize = (uint64_t)oldSize + added.size(), keep = maxSize - maxSize / 4;
    const uint64_t from = newSize >= keep ? newSize - keep + 1 : 0;
    if (from < oldSize) {
        int32_t start = FindReportStart(old, oldSize, (uint32_t)from);
        if (start > 0) return start;
    }
    const uint64_t newStart = (uint64_t)oldSize + addedStart;
    if (newStart >= from && newStart > 0 && IsReportStart(added.data(), (uint32_t)added.size(), addedStart))
        return (int64_t)newStart;
    return -1;
}

// The old file from cut on and the added text from cut on, into the new file.
TNewFile WriteReplacement(const std::string& newName, const char* old, uint32_t oldSize,
                          const std::string& added, int64_t cut) {
    const uint32_t keptOld = cut < oldSize ? oldSize - (uint32_t)cut : 0;
    const uint32_t skipAdded = cut > oldSize ? (uint32_t)(cut - oldSize) : 0;
    return WriteNewFile(newName, old + (oldSize - keptOld), keptOld, added.data() + skipAdded,
                        (uint32_t)added.size() - skipAdded);
}

// Over the limit: the cut is looked for in a read-only view of the file, and
// the kept reports go from the view into the new file (never into memory of
// ours). False only when the save failed; appended (without a cut) when the
// file cannot be mapped, no start qualifies or no new file can be made.
bool CutIntoNewFile(HANDLE& file, const std::string& fileName, const std::string& newName, uint32_t oldSize,
                    const std::string& added, uint32_t addedStart, uint32_t maxSize) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const char* view = mapping ? (const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    int64_t cut = -1;
    // A view faults when the disk fails under it: then nothing is cut.
    if (view)
        System::TryExcept([&] { cut = FindCutWithAdded(view, oldSize, added, addedStart, maxSize); },
                          [&](System::TObject*) { cut = -1; });
    TNewFile made = TNewFile::NotCreated;
    if (cut > 0) made = WriteReplacement(newName, view, oldSize, added, cut);
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    if (made == TNewFile::NotWritten) return false;
    if (made == TNewFile::NotCreated) return AppendInPlace(file, oldSize, added);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    return PutInPlace(newName, fileName);
}

bool SaveIntoOpenFile(HANDLE& file, const std::string& fileName, const std::string& report, uint32_t maxSize,
                      TReportFileOwner owner) {
    const std::string newName = fileName + ReportFileNewSuffix;
    // What a killed save left beside the file goes (the turn is ours).
    DeleteFileA(newName.c_str());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return false;
    const int64_t oldSize = size.QuadPart;
    const bool holdsReports = owner == TReportFileOwner::ReportFile || HoldsReports(file, oldSize);
    std::string added;
    // A save killed while it appended leaves the beginning of its report
    // without the separator: closing it here lets the new report start
    // where a report can start.
    if (holdsReports && oldSize > 0 && !EndsWithSeparator(file, oldSize)) added = ReportSeparator;
    const uint32_t addedStart = (uint32_t)added.size();
    added += StoredReportText(report);
    added += ReportSeparator;
    const int64_t newSize = oldSize + (int64_t)added.size();
    if (!holdsReports || newSize > 0x7fffffff || (maxSize > 0 && newSize <= (int64_t)maxSize) ||
        (maxSize == 0 && oldSize == 0))
        return AppendInPlace(file, oldSize, added);
    if (maxSize == 0) {
        // Only the newest report stays: the new file holds it alone. When no
        // new file can be made the old reports are emptied in place.
        TNewFile made = WriteNewFile(newName, nullptr, 0, added.data() + addedStart, (uint32_t)added.size() - addedStart);
        if (made == TNewFile::NotWritten) return false;
        if (made == TNewFile::NotCreated) {
            if (!SetFileLength(file, 0)) return false;
            return AppendInPlace(file, 0, added.substr(addedStart));
        }
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        return PutInPlace(newName, fileName);
    }
    return CutIntoNewFile(file, fileName, newName, (uint32_t)oldSize, added, addedStart, maxSize);
}

}  // namespace

bool AppendReportToFile(const std::string& fileName, const std::string& report, uint32_t maxSize,
                        TReportFileOwner owner) {
    bool written = false;
    HANDLE file = INVALID_HANDLE_VALUE, turn = nullptr;
    System::TryExcept(
        [&] {
            System::TryFinally(
                [&] {
                    turn = TakeReportFileTurn(fileName);
                    file = OpenReportFile(fileName);
                    if (file != INVALID_HANDLE_VALUE) written = SaveIntoOpenFile(file, fileName, report, maxSize, owner);
                },
                [&] {
                    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
                    file = INVALID_HANDLE_VALUE;
                    EndReportFileTurn(turn);
                    turn = nullptr;
                });
        },
        [&](System::TObject*) { written = false; });
    return written;
}
