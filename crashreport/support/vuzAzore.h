// Unit vuzAzore of package _brx.bpl: facts about the running system, the main
// thread's message-handler window, file versions, PE export lookup and code
// thunks. Nothing here raises; failures are reported by the results stated.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "BrxApi.h"

extern "C" {
BRX_API void vuzAzore_Initialization();
BRX_API void vuzAzore_Finalization();
}

namespace vuzAzore {

// Prepares the package's exception-frame support. Called once, first, by the
// crash reporter's unit initialisation; calling it again does no harm. The
// package guards code with the run-time library's try/except and
// try/finally, whose state _rtl.bpl sets up when it loads, so there is
// nothing to build here: it checks that the run-time library is ready (its
// raise-list slot and exception-object mapping exist) and notes that.
BRX_API void InitTryExceptFinally();
// True once InitTryExceptFinally has run and found the run-time library ready.
BRX_API bool TryExceptFinallyReady();

// ---- The running Windows ----------------------------------------------------

struct TOsInfo {
    // Name, edition and service pack, e.g. "Windows 10 Pro" or
    // "Windows XP Professional Service Pack 3".
    std::string Description;
    uint32_t MajorVersion, MinorVersion, BuildNumber;
    uint32_t PlatformId;         // VER_PLATFORM_WIN32_NT or VER_PLATFORM_WIN32_WINDOWS
    uint16_t ServicePackMajor, ServicePackMinor;
    bool IsNT;                   // NT family (everything since Windows 2000, and NT 4)
    bool HasToolhelpThreads;     // kernel32 exports CreateToolhelp32Snapshot, Thread32First, Thread32Next
    bool HasFreeSystemResources; // GetFreeSystemResources works: the 95/98/Me family only
};

// The real version, read with ntdll's RtlGetVersion (what a manifest lets
// GetVersionEx report does not count); GetVersionEx only where ntdll has no
// RtlGetVersion (the 95/98/Me family). Worked out once; the record lives as
// long as the package.
BRX_API const TOsInfo& OS();
// The same, copied into a record of the caller's.
BRX_API void OS(TOsInfo& info);

// Free GDI (kind 1) or USER (kind 2) resources in percent, on the 95/98/Me
// family; 0 where they cannot be queried (every NT-family system) or for
// another kind.
BRX_API uint16_t GetFreeSystemResources(int kind);

// ---- File versions ------------------------------------------------------------

// The file version of the file's version resource as 64 bits (the fixed file
// information's FileVersionMS in the high half, FileVersionLS in the low one);
// 0 when the file does not exist or has no version resource.
BRX_API uint64_t GetFileVersion(const std::string& fileName);
// Its text: the four 16-bit parts, most significant first, in decimal joined
// by ".": 0x00040009006F0000 -> "4.9.111.0". 0 gives "0.0.0.0".
BRX_API std::string FileVersionToStr(uint64_t version);

// ---- Modules ------------------------------------------------------------------

// The PE headers (signature, file header, optional header with its data
// directory) of the module loaded at module; nullptr when module is null, the
// memory there cannot be read, or it holds no PE image. Never faults.
BRX_API PIMAGE_NT_HEADERS GetImageNtHeaders(HMODULE module);
// The address of the routine (or exported data) name in module's export
// table, read directly from the image, like GetProcAddress: a name whose
// pointer value is below 0x10000 is an ordinal. A forwarded export ("NTDLL.X"
// or "KERNELBASE.#12") is followed into its module, which is loaded when it
// is not (as GetProcAddress does). nullptr when there is no such export.
BRX_API FARPROC GetImageProcAddress(HMODULE module, const char* name);

// ---- Time ---------------------------------------------------------------------

// Milliseconds from the tick count start to now (GetTickCount), correct across
// the 49.7-day wrap of the counter.
BRX_API uint32_t TickDif(uint32_t start);
// The same between two given tick counts.
BRX_API uint32_t TickDif(uint32_t start, uint32_t now);

// ---- The message-handler window -------------------------------------------------
// A hidden message-only window of the main thread (System_MainThreadID of the
// run-time library: for a program that imports the packages, the thread the
// process started with). Messages posted or sent to it are handled in the main thread, so
// another thread can have work done there, e.g. to see whether the main thread
// still answers.

// Called in the window's thread for its message. result starts as 0 and is
// what SendMessage returns to the sender.
typedef void (*TMsgHandler)(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

// The main thread's message-handler window for thread 0 (the main thread, as
// is the main thread's own id). The main thread creates it on its first call;
// until then other threads get 0. Any other thread id also gives 0.
BRX_API HWND MsgHandlerWindow(DWORD threadId = 0);
// Routes a message to handler and returns its number: with message 0 a new
// number registered with RegisterWindowMessage (unique in the process), else
// the given one. A handler already added for that thread keeps the number it
// has. thread 0 (or the main thread's id) only; 0 when the handler is null,
// another thread is named or no number can be registered. Any thread may add
// a handler, also before the window exists.
BRX_API UINT AddMsgHandler(TMsgHandler handler, DWORD threadId = 0, UINT message = 0);
// Stops routing to handler (message 0: whichever number it has, else only
// when it has that one). After it returns the handler is not called again
// (a call running in the main thread at that moment finishes). True when the
// handler was found.
BRX_API bool DelMsgHandler(TMsgHandler handler, DWORD threadId = 0, UINT message = 0);

// ---- Code thunks ----------------------------------------------------------------

// A window procedure (or any other stdcall routine) that calls method with
// object in front of its own arguments: method must be stdcall, take the
// object first and then the arguments of the routine the thunk stands for,
// e.g. LRESULT __stdcall Method(void* self, HWND, UINT, WPARAM, LPARAM). The
// thunk is a few bytes of code in memory of its own (VirtualAlloc); the caller
// owns it and releases it with VirtualFree(thunk, 0, MEM_RELEASE) when nothing
// can call it any more. nullptr when method is null or no memory is left.
BRX_API void* MethodToProcedure(void* object, const void* method);

}  // namespace vuzAzore
