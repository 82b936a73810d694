// Inside the report file: appending one report and keeping the file within
// its size limit. Private to saving; the tests reach it to drive the limit
// and the write with small values.
//
// The file is a sequence of stored reports, oldest first; each is the report
// text followed by the separator CR LF CR LF. A stored report starts with the
// label of its first line, ReportStartMarker, and a start is recognised only
// where a stored report can start: at the very beginning of the file or
// right after a separator.
//
// The file under its name is at every moment either the old file or the new
// one, whole: below the limit a save appends (a process killed in the middle
// can leave only the beginning of its own report at the end); a save that
// cuts the oldest reports writes the kept ones and the new report into a new
// file beside it (ReportFileNewSuffix), flushes it and puts it in the report
// file's place in one step.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

// The label of a report's first line: where a stored report starts.
extern const char ReportStartMarker[];  // "data/hora         : "
constexpr int ReportStartMarkerLength = 20;
// What the save writes after every report.
extern const char ReportSeparator[];  // "\r\n\r\n"
constexpr int ReportSeparatorLength = 4;
// The new file's name is the report file's name followed by this.
extern const char ReportFileNewSuffix[];  // ".novo"

// True when a stored report starts at offset `at` of data (size bytes): the
// marker lies there whole, at offset 0 or right after a separator. Pure.
bool IsReportStart(const char* data, uint32_t size, uint32_t at);
// The first report start at or after offset from; -1 when there is none. Pure.
int32_t FindReportStart(const char* data, uint32_t size, uint32_t from);

// Where the oldest reports are cut off in a file of size bytes whose limit is
// maxSize: the offset of the first report start after which fewer than
// maxSize - maxSize div 4 bytes remain; -1 when no report start qualifies
// (the file then stays whole). Only the tail is searched. Reads data only.
int32_t FindReportCut(const char* data, uint32_t size, uint32_t maxSize);

// The report as it is stored: a blank is put in front of every marker that
// follows a separator inside it, so that nothing a report
// quotes (a thread's name heading its section, say) can pass for the start of
// a report of its own. Every other report comes back unchanged. Pure.
std::string StoredReportText(const std::string& report);

// Whose file it is: the configured report file is emptied (limit 0) and cut
// as the limit says; a file the user chose in the save dialog only when it is
// new, empty or begins with a report start, else it is only appended to.
enum class TReportFileOwner { ReportFile, ChosenByUser };

// Appends report + CR LF CR LF to the file (created when missing), then
// applies the limit (0: the file holds only this report). Saves of one file
// from any process of the program take turns (a named mutex, waited for
// ReportFileLockWaitMs at most); a file that another program holds open is
// retried for about two seconds, when it is opened and again when it is
// replaced. False when the file cannot be opened, the report was not written
// in full or the new file could not be put in the report file's place; the
// file then keeps its old content and nothing is cut. When no new file can be
// made at all (it cannot be created beside the report file) or the file
// cannot be mapped to find the cut, the report is appended without a cut.
// Never raises.
bool AppendReportToFile(const std::string& fileName, const std::string& report, uint32_t maxSize,
                        TReportFileOwner owner);

// The writes of the save (WriteFile): of the report when it is appended, of
// the kept reports and the report into the new file. Tests replace it to fail
// or fall short.
typedef BOOL(WINAPI* TReportFileWrite)(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                                       LPOVERLAPPED overlapped);
extern TReportFileWrite ReportFileWrite;
// Putting the new file in the report file's place (MoveFileExA); tests
// replace it to fail.
typedef BOOL(WINAPI* TReportFileReplace)(LPCSTR from, LPCSTR to, DWORD flags);
extern TReportFileReplace ReportFileReplace;

// Opening (and replacing) attempts while the file is held by someone else.
constexpr int ReportFileOpenRetries = 20;
constexpr DWORD ReportFileOpenRetryMs = 100;
// The longest a save waits for another one of the same file: past it (a
// saver that hangs) the save goes on without its turn.
constexpr DWORD ReportFileLockWaitMs = 10000;
