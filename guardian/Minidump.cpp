// Writing the minidump and keeping the newest ones.
#include "Minidump.h"

#include <dbghelp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace guardian {

namespace {

// Creates a dump file beside the report file, has dbghelp fill it from another process, then
// deletes the oldest dumps. The report path without its extension gives both the new file's name
// and the search pattern for old ones, so the two must stay in step.
typedef BOOL(WINAPI* TMiniDumpWriteDump)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

std::string Stem(const char* reportFile) {
    std::string stem = reportFile;
    size_t slash = stem.find_last_of('\\'), dot = stem.find_last_of('.');
    // A dot counts only after the last backslash: "C:\app.v2\report" stays whole, "C:\app\bug.txt"
    // becomes "C:\app\bug".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
    return stem;
}

// The names sort by date and time: all but the newest kept are removed.
void KeepNewest(const std::string& stem) {
    // The search returns bare file names, so deleting needs the directory. Without a backslash,
    // npos + 1 wraps to 0 and the directory is empty.
    std::string directory = stem.substr(0, stem.find_last_of('\\') + 1);
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((stem + "_*.dmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> names;
    do names.push_back(found.cFileName);
    while (FindNextFileA(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    // Adding on the left avoids unsigned wrap-around with few files: 7 names delete indexes 0 and
    // 1, 5 or fewer delete none.
    for (size_t i = 0; i + DumpsKept < names.size(); ++i) DeleteFileA((directory + names[i]).c_str());
}

}  // namespace

std::string WriteMinidump(HANDLE process, DWORD processId, DWORD threadId, uint32_t exceptionPointers,
                          const char* reportFile) {
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    auto write = dbghelp ? (TMiniDumpWriteDump)(void*)GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
    if (!write) return "";
    SYSTEMTIME t;
    GetLocalTime(&t);
    char suffix[64];
    // Zero-padded fields, largest unit first, let KeepNewest sort by plain text.
    snprintf(suffix, sizeof suffix, "_%04u%02u%02u-%02u%02u%02u%03u_%lX.dmp", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds, (unsigned long)processId);
    const std::string stem = Stem(reportFile), path = stem + suffix;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    MINIDUMP_EXCEPTION_INFORMATION info = {};
    info.ThreadId = threadId;
    info.ExceptionPointers = (PEXCEPTION_POINTERS)(uintptr_t)exceptionPointers;
    info.ClientPointers = TRUE;  // the pointers are the program's
    BOOL ok = write(process, processId, file, MiniDumpNormal, exceptionPointers ? &info : nullptr, nullptr, nullptr);
    // Opened without sharing, the file must be closed before DeleteFileA can remove it.
    CloseHandle(file);
    if (!ok) {
        DeleteFileA(path.c_str());
        return "";
    }
    KeepNewest(stem);
    return path;
}

}  // namespace guardian
