// Inside the report file: appending one report and keeping the file within
// its size limit. Private to saving; the tests reach it to drive the limit
// and the write with small values.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

// The label of a report's first line: where a stored report starts.
extern const char ReportStartMarker[];  // "data/hora         : "
constexpr int ReportStartMarkerLength = 20;

// Where the oldest reports are cut off in a file of size bytes whose limit is
// maxSize: the offset of the first report start after which fewer than
// maxSize - maxSize div 4 bytes remain; -1 when no report start qualifies
// (the file then stays whole). Only the tail is searched. Reads data only.
int32_t FindReportCut(const char* data, uint32_t size, uint32_t maxSize);

// Whose file it is: the configured report file is emptied (limit 0) and cut
// as the limit says; a file the user chose in the save dialog only when it is
// new, empty or begins with a report start, else it is only appended to.
enum class TReportFileOwner { ReportFile, ChosenByUser };

// Appends report + CR LF CR LF to the file (created when missing), then
// applies the limit (0: the file holds only this report). A file that another
// process holds open is retried for about two seconds. False when the file
// cannot be opened or the report was not written in full; the file then
// keeps its old length and nothing is cut. Never raises.
bool AppendReportToFile(const std::string& fileName, const std::string& report, uint32_t maxSize,
                        TReportFileOwner owner);

// The write of the report (WriteFile); tests replace it to fail or fall short.
typedef BOOL(WINAPI* TReportFileWrite)(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                                       LPOVERLAPPED overlapped);
extern TReportFileWrite ReportFileWrite;

// Opening attempts while the file is held by someone else.
constexpr int ReportFileOpenRetries = 20;
constexpr DWORD ReportFileOpenRetryMs = 100;
