// Run-time errors, text output, and System's own unit routines.
#include <string.h>
#include "Internal.h"
#include "Sysconst.h"
#include "Sysutils.h"

extern "C" {
// The text Halt0 shows for a run-time error: "Runtime error N at XXXXXXXX" and a line break.
const char* RtlRunErrorText() {
    // The buffer is static because Halt0 passes the returned pointer on after this call has ended.
    // Exit code 217 at address 0x00401A2C gives "Runtime error 217 at 00401A2C".
    static char text[64];
    std::string s = "Runtime error " + std::to_string(System_ExitCode) + " at " +
                    Rtl::Hex(reinterpret_cast<unsigned long>(System_ErrorAddr), 8) + "\r\n";
    lstrcpynA(text, s.c_str(), sizeof text);
    return text;
}

// Called by SetExceptionHandler: StartExe runs on the main thread.
void RtlNoteMainThread() { System_MainThreadID = GetCurrentThreadId(); }
}

// Reports failure through its result and raises nothing, unlike System_WriteText; Halt0 calls it
// while the process is ending and ignores the result.
bool REG System_Write0CString(const char* text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD length = lstrlenA(text), written = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    return WriteFile(out, text, length, &written, nullptr) && written == length;
}

void System_WriteText(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, text.data(), text.size(), &written, nullptr) && written == text.size())
        return;
    DWORD error = GetLastError();
    // A short write can leave no error code, so a zero is replaced before it reaches the message
    // and the exception.
    if (!error) error = ERROR_WRITE_FAULT;
    std::string message = System_LoadResString(&Sysconst_SInOutError);
    Rtl::ReplaceFirst(message, "%d", std::to_string(error));
    Sysutils::RaiseNew<Sysutils::EInOutError>(message, error);
}

// Kept out of line so that the return address is the caller's. Storing it also makes Halt0 show
// the error text, which it skips while System_ErrorAddr is null.
__attribute__((noinline)) void System_RunError(int code) {
    System_ErrorAddr = __builtin_return_address(0);
    System_Halt0(code);
}

void System_InitPackageUnits(TPackageUnits* units) {
    units->Initialised = 0;
    System::TryExcept(
        [&] {
            for (int i = 0; i < units->Table->Count; ++i) {
                if (units->Table->Units[i].Init) units->Table->Units[i].Init();
                // Counted only after Init has returned, or when there is none. If Units[1].Init
                // raises, the count is still 1 and only Units[0] is finalised.
                units->Initialised = i + 1;
            }
        },
        [&](System::TObject*) {
            System_FinalPackageUnits(units);
            System_Reraise();
        });
}

void System_FinalPackageUnits(TPackageUnits* units) {
    // The finally part goes on with the remaining units while an exception passes.
    System::TryFinally(
        [&] {
            while (units->Initialised > 0) {
                // The count drops before Final runs, so a unit whose Final raises is not tried
                // again by the nested call below.
                const TUnitEntry& u = units->Table->Units[--units->Initialised];
                if (u.Final) u.Final();
            }
        },
        [&] {
            if (units->Initialised > 0) System_FinalPackageUnits(units);
        });
}

void System_Initialization() {}
void System_Finalization() {}

namespace Rtl {
std::string Hex(unsigned long n, int digits) {
    // Digits are written backwards from the terminator; 26 with four digits gives "001A". The
    // buffer holds at most 15 digits.
    char buffer[16];
    int i = sizeof buffer;
    buffer[--i] = 0;
    do {
        buffer[--i] = "0123456789ABCDEF"[n & 15];
        n >>= 4;
        --digits;
    } while (n || digits > 0);
    return buffer + i;
}

void ReplaceFirst(std::string& text, const char* placeholder, const std::string& value) {
    size_t at = text.find(placeholder);
    if (at == std::string::npos) text.insert(0, value);
    else text.replace(at, 2, value);
}
}  // namespace Rtl
