#include "process/PlatformCalls.h"
#include <algorithm>

#include <tlhelp32.h>

#include "ProcessView.h"
#include "vuzAzore.h"

bool IsSystemCallReturn(const unsigned char* b) {
    if (b[7] != 0xC2 && b[7] != 0xC3) return false;
    const unsigned char* call = b + 5;
    return (call[0] == 0xFF && (call[1] == 0xD2 || call[1] == 0x12)) || (call[0] == 0x0F && call[1] == 0x34) ||
           (call[0] == 0xCD && call[1] == 0x2E) || (b[0] == 0x64 && b[1] == 0xFF && b[2] == 0x15);
}

namespace {

TPlatformCalls calls;
INIT_ONCE once = INIT_ONCE_STATIC_INIT;

template <class F>
void Find(F& slot, HMODULE module, const char* name) {
    slot = module ? (F)(void*)GetProcAddress(module, name) : nullptr;
}

void ImageRange(HMODULE module, uint32_t& lo, uint32_t& hi) {
    lo = hi = 0;
    ProcessView::TImageHeaders image;
    if (module && ProcessView::ReadImageHeaders((uint32_t)(UINT_PTR)module, image)) {
        lo = (uint32_t)(UINT_PTR)module;
        hi = lo + image.Nt.OptionalHeader.SizeOfImage;
    }
}

// The return point of a system call stub: the first place within its first
// 32 bytes where the code before reads as a system call followed by a return.
uint32_t StubReturn(HMODULE module, const char* name) {
    const uint32_t stub = module ? (uint32_t)(UINT_PTR)(void*)GetProcAddress(module, name) : 0;
    if (!stub) return 0;
    unsigned char code[40];
    if (!ProcessView::Read(stub, sizeof code, code)) return 0;
    for (unsigned at = 7; at < 32; ++at)
        if (IsSystemCallReturn(code + at - 7)) return stub + at;
    return 0;
}

// A session of the terminal services other than the console's. Asked of the
// system's session ids, not of the window system (GetSystemMetrics would
// load the display driver into a program that may never show a window).
bool InRemoteSession() {
    if (GetVersion() & 0x80000000u) return false;  // the 95/98/Me family has none
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session != WTSGetActiveConsoleSessionId();
}

BOOL CALLBACK FoundWindow(HWND, LPARAM found) {
    *(bool*)found = true;
    return FALSE;
}

BOOL CALLBACK Prepare(INIT_ONCE*, void*, void**) {
    TPlatformCalls& c = calls;
    c.Kernel32 = GetModuleHandleA("kernel32.dll");
    c.Ntdll = GetModuleHandleA("ntdll.dll");
    Find(c.OpenThread, c.Kernel32, "OpenThread");
    Find(c.NtOpenThread, c.Ntdll, "NtOpenThread");
    Find(c.NtQuerySystemInformation, c.Ntdll, "NtQuerySystemInformation");
    Find(c.CreateToolhelp32Snapshot, c.Kernel32, "CreateToolhelp32Snapshot");
    Find(c.Thread32First, c.Kernel32, "Thread32First");
    Find(c.Thread32Next, c.Kernel32, "Thread32Next");
    Find(c.GetDiskFreeSpaceExA, c.Kernel32, "GetDiskFreeSpaceExA");
    Find(c.GlobalMemoryStatusEx, c.Kernel32, "GlobalMemoryStatusEx");
    Find(c.GetCrtHeapHandle, GetModuleHandleA("msvcrt.dll"), "_get_heap_handle");
    ImageRange(c.Ntdll, c.NtdllLo, c.NtdllHi);
    // The routine is short (a few hundred bytes at most on every system);
    // its call into the wait lies within its first 256.
    c.EnterCriticalSectionLo = c.Ntdll ? (uint32_t)(UINT_PTR)(void*)GetProcAddress(c.Ntdll, "RtlEnterCriticalSection") : 0;
    c.EnterCriticalSectionHi = c.EnterCriticalSectionLo ? c.EnterCriticalSectionLo + 0x100 : 0;
    OSVERSIONINFOA v;
    v.dwOSVersionInfoSize = sizeof v;
    c.OldThreadRecords = GetVersionExA(&v) && v.dwMajorVersion < 5;
    if (InRemoteSession()) {
        HMODULE wts = LoadLibraryA("wtsapi32.dll");
        Find(c.WTSQuerySessionInformationA, wts, "WTSQuerySessionInformationA");
        Find(c.WTSFreeMemory, wts, "WTSFreeMemory");
    }
    // The system's description, made once and kept by its unit.
    vuzAzore::OS();
    // The window system's stubs: only when the program has it loaded (a
    // program without windows never enters it).
    HMODULE win32u = GetModuleHandleA("win32u.dll");
    ImageRange(win32u, c.Win32uLo, c.Win32uHi);
    static const char* const waits[TPlatformCalls::kMessageWaits] = {
        "NtUserGetMessage", "NtUserMsgWaitForMultipleObjectsEx", "NtUserWaitMessage", "NtUserWaitForInputIdle"};
    for (unsigned i = 0; i < TPlatformCalls::kMessageWaits; ++i) c.MessageWaitReturns[i] = StubReturn(win32u, waits[i]);
    if (win32u) {
        bool any = false;
        EnumThreadWindows(GetCurrentThreadId(), FoundWindow, (LPARAM)&any);
        c.WindowsAsked = true;
    }
    c.Ready = true;
    return TRUE;
}

}  // namespace

void PreparePlatformCalls() { InitOnceExecuteOnce(&once, Prepare, nullptr, nullptr); }

bool ThreadOwnsWindows(DWORD threadId) {
    if (!PlatformCalls().WindowsAsked) return false;
    bool any = false;
    EnumThreadWindows(threadId, FoundWindow, (LPARAM)&any);
    return any;
}

namespace {
BOOL CALLBACK NoteOwnWindow(HWND window, LPARAM p) {
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &process);
    if (thread && process == GetCurrentProcessId()) static_cast<std::vector<DWORD>*>((void*)p)->push_back(thread);
    return TRUE;
}
}  // namespace

std::vector<DWORD> ThreadsOwningWindows() {
    std::vector<DWORD> owners;
    if (!PlatformCalls().WindowsAsked) return owners;
    EnumWindows(NoteOwnWindow, (LPARAM)&owners);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

const TPlatformCalls& PlatformCalls() {
    // Prepared at the registry's attach; a caller that never attached (a
    // test, a tool) has it prepared here, outside any freeze.
    if (!calls.Ready) PreparePlatformCalls();
    return calls;
}
