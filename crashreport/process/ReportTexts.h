// The report's small texts that need nothing of the process: the crash
// reporter's header and the guardian's report from outside make them alike.
// Pure, or asking the system only what any process may ask; never raise.
#pragma once
#include <windows.h>
#include <stdint.h>

#include <string>

// The text with every control character (codes 0 to 31 and 127) shown as
// "?": a name from the process that must stay on its line of the report.
std::string OneLine(std::string text);
// "YYYY-MM-DD hh:mm", with digits of its own (the first line of a report is
// written before anything that can fail).
std::string TimeText(const SYSTEMTIME& t);
// A Portuguese duration of two units, the larger first: days and hours, else
// hours and minutes, else minutes and seconds. A count of 0 is left out, 1
// reads "1 dia ", more "2 dias "; so 0 seconds give "" and every non-empty
// text ends with a blank.
std::string DurationToStr(int64_t seconds);
// Time since the system started (performance counter over its frequency);
// "" when the counter is unavailable.
std::string GetSystemUpTime();
// Time since a moment of the past (the crash reporter's installation): the
// duration, or below a second the milliseconds followed by " milisegundos";
// "" when the moment is no valid date (never written: all zero).
std::string UpTimeSince(const SYSTEMTIME& since);
// "free/total MB (livre/total)\r\n", megabytes rounded to the nearest.
std::string MemoryText(uint64_t availableBytes, uint64_t totalBytes);
// "(C:) 12,3 GB": the drive's free space as a whole, not what quotas leave
// this user, through GetDiskFreeSpaceEx when given, else GetDiskFreeSpace;
// "" for a drive "\" (a network path).
typedef BOOL(WINAPI* TGetDiskFreeSpaceEx)(const char*, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
std::string DiskFreeText(char drive, TGetDiskFreeSpaceEx getDiskFreeSpaceEx);
// When the file was last written, in local time, as TimeText gives it; ""
// when the file cannot be found.
std::string FileWriteTimeText(const std::string& path);
// True when the command line names at least one parameter after the program.
bool HasParameters(const char* commandLine);
