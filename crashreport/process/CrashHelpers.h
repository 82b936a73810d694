// Small helpers that several parts of the crash reporter share.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

namespace System { struct TObject; }

// The time the crash reporter was installed (UTC, as GetSystemTime gives it);
// all zero until the installer writes it, once, as its first action.
extern SYSTEMTIME InstallTime;

// The module the crash reporter is linked into: the executable, or a library
// that carries a crash reporter of its own.
HMODULE ReporterModule();
// The process's main executable (GetModuleHandle(nil), read from the process
// block without the loader's lock).
HMODULE ExecutableModule();
// True when that module is the process's main executable.
bool ReporterIsMainExecutable();

// True when the loader lock or the fast environment lock of the process is
// owned by some thread at this moment (for example while DllMain runs).
// Callers that see true neither wait for other threads nor start work in them.
// Never raises.
bool LoaderLockHeld();

// True when the object's class or one of its ancestors is named exactly
// `name` (letter case counts); false for nil or an object that cannot be read.
// The objects are read without faulting and without raising; a class chain
// that loops, or is deeper than 64 classes, gives false where it stops.
bool InheritsFromName(System::TObject* obj, const char* name);
// The message of an exception object (of a class named, or descending from
// one named, "Exception" or "ZovUravadedo"), else its class name; control
// characters (codes 0 to 31) removed; "Unknown" when that leaves nothing.
// A message is read as ReadForeignText reads it (at most kForeignTextMax
// characters, a longer one marked as cut).
std::string GetExceptMessage(System::TObject* obj);
// The class name of the object; "Unknown" for nil, a fault or an empty name;
// control characters shown as "?".
std::string GetExceptClass(System::TObject* obj);

// Texts read from memory that may be damaged (exception messages, registry
// entries): at most kForeignTextMax characters; a longer one is cut there and
// ends with kForeignTextCut.
const uint32_t kForeignTextMax = 64 * 1024;
const char* const kForeignTextCut = " [...]";
// Copies length characters from address into text (bounded as above),
// without faulting; a text whose memory ends before its length is cut where
// it ends (and marked so); false (text empty) when nothing can be read.
bool ReadForeignText(uint32_t address, uint32_t length, std::string& text);
