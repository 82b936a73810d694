// Small helpers for file names, the computer name and the clipboard, shared
// by the report, the exception box and the trace export. None of them raises.
#pragma once
#include <windows.h>
#include <string>

// The full file name of the module (0: the executable), at most 260
// characters; empty when the system does not know it.
// Read from the loader's list without taking the loader's lock.
std::string GetModuleFileNameStr(HMODULE module);
// A path of the loader's list (length characters) as GetModuleFileNameStr
// gives it: in the ANSI code page, at most 260 characters.
std::string LoaderPathText(const wchar_t* path, size_t length);
// The part of path after its last backslash (all of path when it has none).
std::string ExtractFileNameStr(const std::string& path);
// The part of path up to and including its last backslash (all of path when
// it has none).
std::string ExtractFilePathStr(const std::string& path);
// The computer's NetBIOS name, at most 260 characters; empty when unknown.
std::string GetComputerNameStr();

// Replaces the clipboard's content with text as CF_TEXT. When the clipboard
// cannot be opened nothing is copied and nothing is reported.
void CopyTextToClipboard(const std::string& text);
