// The header of the bug report: the machine, the user, the system and the
// program at the moment of the report, one labelled line each.
//
// Every label is exactly 20 characters: the words, blanks, ": ". Lines end
// with "\r\n". The routines here run on the thread that composes a report,
// take no lock and read only the settings and InstallTime. They may raise
// only where they read program memory named by the settings (the text that
// versionVariable points to); the composer guards them.
#pragma once
#include <stdint.h>
#include <string>

#include "process/ReportTexts.h"  // the texts the header is made of

// The crash reporter's version, as the header's last line gives it.
extern const char RezEzudarVersionText[];

// The header block, every line in its order and under its condition.
std::string GetBugReportHeader();
// The header's first line, "data/hora         : " and the local time: what
// marks a report's start in the report file. Never raises.
std::string GetBugReportFirstLine();
// The header's other lines, appended to header one by one: when one raises
// (the version text), the lines before it stay.
void AppendBugReportHeaderLines(std::string& header);

// Time since the crash reporter was installed (InstallTime); below a second
// the milliseconds followed by " milisegundos". "" when InstallTime was never
// written (it is then no time at all).
std::string GetProgramUpTime();
// "free/total MB (livre/total)\r\n", megabytes of physical memory rounded to
// the nearest.
std::string GetMemoryText();
// "(X:) " and the free bytes of drive X as SizeToStr gives them (a failed
// query counts as 0 bytes); "" for a backslash (a network path).
std::string GetDiskFreeText(char drive);
// The terminal-services client's name when the program runs in a remote
// session of an NT-family system, else "". Never raises.
std::string GetWtsClientName();
