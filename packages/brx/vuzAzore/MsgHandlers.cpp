// vuzAzore: the main thread's hidden message-handler window and the table of
// handlers it routes registered messages to.
#include "vuzAzore.h"
#include "System.h"
#include "verUduzore.h"

namespace vuzAzore {
namespace {

// The main thread as the run-time library knows it (the thread that loaded
// _rtl.bpl: for a program that imports it, the thread the process started
// with), so that every module means the same thread. The thread that loaded
// this package stands in should the run-time library not have noted one.
const DWORD loadingThreadId = GetCurrentThreadId();
DWORD MainThreadId() { return System_MainThreadID ? System_MainThreadID : loadingThreadId; }

const char kClassName[] = "vuzAzoreMsgHandlerWindow";
const int kMaxHandlers = 64;

struct THandlerEntry {
    TMsgHandler Handler;
    UINT Message;
};

// The lock guards the table and the window handle. It is held only for table
// look-ups and edits, never while a handler runs, so a handler may add or
// remove handlers.
SRWLOCK tableLock = SRWLOCK_INIT;
THandlerEntry handlers[kMaxHandlers];
int handlerCount;
HWND window;
LONG registeredNames;  // numbers the names of registered messages

bool IsMainThread(DWORD threadId) { return threadId == 0 || threadId == MainThreadId(); }

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    TMsgHandler handler = nullptr;
    AcquireSRWLockShared(&tableLock);
    for (int i = 0; i < handlerCount; ++i) {
        if (handlers[i].Message == msg) {
            handler = handlers[i].Handler;
            break;
        }
    }
    ReleaseSRWLockShared(&tableLock);
    if (!handler) return DefWindowProcA(wnd, msg, wParam, lParam);
    LRESULT result = 0;
    handler(wnd, msg, wParam, lParam, result);
    return result;
}

HINSTANCE PackageInstance() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&WindowProc), &self);
    return self;
}

HWND CreateHandlerWindow() {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = PackageInstance();
    wc.lpszClassName = kClassName;
    // A class left over from an earlier load of the package is fine.
    if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    return CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

}  // namespace

HWND MsgHandlerWindow(DWORD threadId) {
    if (!IsMainThread(threadId)) return nullptr;
    AcquireSRWLockShared(&tableLock);
    HWND w = window;
    ReleaseSRWLockShared(&tableLock);
    if (w || GetCurrentThreadId() != MainThreadId()) return w;
    // Only the main thread gets here, so no one else can be creating it.
    w = CreateHandlerWindow();
    AcquireSRWLockExclusive(&tableLock);
    window = w;
    ReleaseSRWLockExclusive(&tableLock);
    return w;
}

UINT AddMsgHandler(TMsgHandler handler, DWORD threadId, UINT message) {
    if (!handler || !IsMainThread(threadId)) return 0;
    AcquireSRWLockShared(&tableLock);
    UINT existing = 0;
    for (int i = 0; i < handlerCount && !existing; ++i) {
        if (handlers[i].Handler == handler) existing = handlers[i].Message;
    }
    ReleaseSRWLockShared(&tableLock);
    if (existing) return existing;
    if (message == 0) {
        // A fresh name for every handler gives a fresh number: registered
        // messages are unique per name.
        const std::string name = std::string("vuzAzoreMsgHandler") +
                                 verUduzore::IntToHexEx(GetCurrentProcessId(), 1, '0') +
                                 verUduzore::IntToHexEx(static_cast<uint32_t>(InterlockedIncrement(&registeredNames)), 1, '0');
        message = RegisterWindowMessageA(name.c_str());
        if (message == 0) return 0;
    }
    UINT result = 0;
    AcquireSRWLockExclusive(&tableLock);
    for (int i = 0; i < handlerCount && !result; ++i) {
        if (handlers[i].Handler == handler) result = handlers[i].Message;  // another thread was quicker
    }
    if (!result && handlerCount < kMaxHandlers) {
        handlers[handlerCount++] = {handler, message};
        result = message;
    }
    ReleaseSRWLockExclusive(&tableLock);
    return result;
}

bool DelMsgHandler(TMsgHandler handler, DWORD threadId, UINT message) {
    if (!handler || !IsMainThread(threadId)) return false;
    bool found = false;
    AcquireSRWLockExclusive(&tableLock);
    for (int i = 0; i < handlerCount; ++i) {
        if (handlers[i].Handler == handler && (message == 0 || handlers[i].Message == message)) {
            handlers[i] = handlers[--handlerCount];
            found = true;
            break;
        }
    }
    ReleaseSRWLockExclusive(&tableLock);
    return found;
}

// Called by the unit's finalisation.
void DestroyMsgHandlerWindow() {
    AcquireSRWLockExclusive(&tableLock);
    HWND w = window;
    if (GetCurrentThreadId() == MainThreadId()) window = nullptr;
    handlerCount = 0;
    ReleaseSRWLockExclusive(&tableLock);
    // A window can only be destroyed by its own thread; elsewhere it goes with the thread.
    if (w && GetCurrentThreadId() == MainThreadId()) DestroyWindow(w);
}

}  // namespace vuzAzore
