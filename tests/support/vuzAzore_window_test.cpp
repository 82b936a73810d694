// vuzAzore: the main thread's message-handler window and code thunks serving
// as window procedures. The window is made in this program's first test, so
// that a thread asking before the main thread can be seen to get 0.
#include <gtest/gtest.h>
#include <windows.h>
#include "vuzAzore.h"

using namespace vuzAzore;

namespace {

DWORD mainThread;

template <typename Fn>
DWORD WINAPI RunFn(void* fn) {
    (*static_cast<Fn*>(fn))();
    return 0;
}

// Runs fn in a new thread and waits for it, dispatching this thread's
// messages meanwhile (a thread that sends to our window needs that).
template <typename Fn>
void InThread(Fn fn) {
    HANDLE t = CreateThread(nullptr, 0, RunFn<Fn>, &fn, 0, nullptr);
    ASSERT_TRUE(t);
    // Bounded only so that a fault in the code under test cannot hang the run.
    while (MsgWaitForMultipleObjects(1, &t, FALSE, 20000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    CloseHandle(t);
}

// Dispatches this thread's messages until flag is set (or a generous bound passes).
void PumpUntil(volatile LONG& flag) {
    const DWORD start = GetTickCount();
    while (!flag && TickDif(start) < 20000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
}

struct THandlerLog {
    volatile LONG Calls;
    DWORD Thread;
    WPARAM W;
    LPARAM L;
};
THandlerLog logA, logB;

void HandlerA(HWND, UINT, WPARAM w, LPARAM l, LRESULT& result) {
    InterlockedIncrement(&logA.Calls);
    logA.Thread = GetCurrentThreadId();
    logA.W = w;
    logA.L = l;
    result = 1234;
}

void HandlerB(HWND, UINT, WPARAM w, LPARAM, LRESULT& result) {
    InterlockedIncrement(&logB.Calls);
    logB.Thread = GetCurrentThreadId();
    logB.W = w;
    result = 0;
}

}  // namespace

TEST(MsgHandlerWindow, MadeByTheMainThreadOnFirstUse) {
    mainThread = GetCurrentThreadId();
    HWND fromWorker = reinterpret_cast<HWND>(1);
    InThread([&] { fromWorker = MsgHandlerWindow(0); });
    EXPECT_EQ(nullptr, fromWorker) << "another thread asked first";
    HWND w = MsgHandlerWindow(0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w, MsgHandlerWindow(0));
    EXPECT_EQ(w, MsgHandlerWindow(mainThread));
    EXPECT_EQ(mainThread, GetWindowThreadProcessId(w, nullptr));
    EXPECT_FALSE(IsWindowVisible(w));
    DWORD workerId = 0;
    InThread([&] {
        fromWorker = MsgHandlerWindow(0);
        workerId = GetCurrentThreadId();
    });
    EXPECT_EQ(w, fromWorker);
    EXPECT_EQ(nullptr, MsgHandlerWindow(workerId));
}

TEST(MsgHandlers, NumbersAreRegisteredAndUnique) {
    const UINT a = AddMsgHandler(HandlerA, 0, 0);
    const UINT b = AddMsgHandler(HandlerB, 0, 0);
    EXPECT_GE(a, 0xC000u);
    EXPECT_GE(b, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, AddMsgHandler(HandlerA, 0, 0));  // added once, one number
    EXPECT_EQ(0u, AddMsgHandler(nullptr, 0, 0));
    EXPECT_EQ(0u, AddMsgHandler(HandlerA, GetCurrentThreadId() + 1, 0));
    EXPECT_TRUE(DelMsgHandler(HandlerA, 0, 0));
    EXPECT_FALSE(DelMsgHandler(HandlerA, 0, 0));
    EXPECT_TRUE(DelMsgHandler(HandlerB, 0, 0));
    // A number of the caller's choice is kept as it is.
    EXPECT_EQ(static_cast<UINT>(WM_APP + 5), AddMsgHandler(HandlerB, 0, WM_APP + 5));
    EXPECT_FALSE(DelMsgHandler(HandlerB, 0, WM_APP + 6));
    EXPECT_TRUE(DelMsgHandler(HandlerB, 0, WM_APP + 5));
    const UINT again = AddMsgHandler(HandlerA, 0, 0);
    EXPECT_NE(a, again);  // a fresh registration
    EXPECT_TRUE(DelMsgHandler(HandlerA, 0, 0));
}

TEST(MsgHandlers, RunInTheMainThreadUntilRemoved) {
    HWND w = MsgHandlerWindow(0);
    ASSERT_TRUE(w);
    const UINT a = AddMsgHandler(HandlerA, 0, 0);
    const UINT b = AddMsgHandler(HandlerB, 0, 0);
    ASSERT_TRUE(a && b);
    logA = {};
    logB = {};

    // Posted by another thread, handled here.
    InThread([&] { PostMessageA(w, a, 7, 9); });
    PumpUntil(logA.Calls);
    ASSERT_EQ(1, logA.Calls);
    EXPECT_EQ(mainThread, logA.Thread);
    EXPECT_EQ(7u, logA.W);
    EXPECT_EQ(9, logA.L);

    // Sent by another thread: the handler's result is the answer.
    LRESULT answer = 0;
    InThread([&] { answer = SendMessageA(w, a, 1, 2); });
    EXPECT_EQ(1234, answer);
    EXPECT_EQ(2, logA.Calls);
    EXPECT_EQ(mainThread, logA.Thread);

    // Removed: a's message is no longer routed. b's message, posted after it
    // to the same window, shows that a's has been dispatched.
    ASSERT_TRUE(DelMsgHandler(HandlerA, 0, 0));
    InThread([&] {
        PostMessageA(w, a, 3, 3);
        PostMessageA(w, b, 5, 0);
    });
    PumpUntil(logB.Calls);
    ASSERT_EQ(1, logB.Calls);
    EXPECT_EQ(mainThread, logB.Thread);
    EXPECT_EQ(2, logA.Calls);
    EXPECT_TRUE(DelMsgHandler(HandlerB, 0, 0));
}

// ---- MethodToProcedure ------------------------------------------------------

namespace {

struct TWindowObject {
    int Value;
    HWND Created;
    int Messages;
};

LRESULT __stdcall ObjectWindowProc(void* self, HWND wnd, UINT msg, WPARAM w, LPARAM l) {
    auto* o = static_cast<TWindowObject*>(self);
    ++o->Messages;
    if (msg == WM_NCCREATE) o->Created = wnd;
    if (msg == WM_APP + 1) return o->Value + static_cast<int>(w) * 10 + static_cast<int>(l);
    return DefWindowProcA(wnd, msg, w, l);
}

LRESULT __stdcall EchoArguments(void* self, HWND wnd, UINT msg, WPARAM w, LPARAM l) {
    return reinterpret_cast<uintptr_t>(self) ^ reinterpret_cast<uintptr_t>(wnd) ^ msg ^ w ^ static_cast<uintptr_t>(l) * 3;
}

}  // namespace

// Calls a stdcall routine of four arguments and says whether the stack
// pointer came back to where it was: a thunk that left its extra argument on
// the stack, or removed too much, would show here.
extern "C" int CallStdcall4(const void* proc, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* result);
asm(R"(
    .text
    .globl _CallStdcall4
_CallStdcall4:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    movl %esp, %ebx
    pushl 24(%ebp)
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl 28(%ebp), %ecx
    movl %eax, (%ecx)
    xorl %eax, %eax
    cmpl %esp, %ebx
    sete %al
    movl %ebx, %esp
    popl %ebx
    popl %ebp
    ret
)");

TEST(MethodToProcedure, PassesTheObjectAndKeepsTheStack) {
    int object = 0;
    void* thunk = MethodToProcedure(&object, reinterpret_cast<const void*>(&EchoArguments));
    ASSERT_TRUE(thunk);
    uint32_t result = 0;
    EXPECT_EQ(1, CallStdcall4(thunk, 0x11110000, 0x2222, 0x330000, 0x44, &result));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&object) ^ 0x11110000 ^ 0x2222 ^ 0x330000 ^ (0x44 * 3), result);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(sizeof mbi, VirtualQuery(thunk, &mbi, sizeof mbi));
    EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), mbi.Protect);
    EXPECT_TRUE(VirtualFree(thunk, 0, MEM_RELEASE));
    EXPECT_EQ(nullptr, MethodToProcedure(&object, nullptr));
}

TEST(MethodToProcedure, ServesAsAWindowProcedure) {
    TWindowObject one{100, nullptr, 0}, two{200, nullptr, 0};
    void* procOne = MethodToProcedure(&one, reinterpret_cast<const void*>(&ObjectWindowProc));
    void* procTwo = MethodToProcedure(&two, reinterpret_cast<const void*>(&ObjectWindowProc));
    ASSERT_TRUE(procOne && procTwo);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = reinterpret_cast<WNDPROC>(procOne);
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "vuzAzoreThunkTest";
    ASSERT_TRUE(RegisterClassA(&wc));
    HWND w1 = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(w1);
    EXPECT_EQ(w1, one.Created);  // creation messages went through the thunk
    EXPECT_EQ(100 + 30 + 4, SendMessageA(w1, WM_APP + 1, 3, 4));
    // A second window, subclassed to its own object.
    HWND w2 = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(w2);
    SetWindowLongPtrA(w2, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procTwo));
    EXPECT_EQ(200 + 10 + 1, SendMessageA(w2, WM_APP + 1, 1, 1));
    EXPECT_EQ(100 + 10 + 1, SendMessageA(w1, WM_APP + 1, 1, 1));
    EXPECT_GT(two.Messages, 0);
    DestroyWindow(w1);
    DestroyWindow(w2);
    UnregisterClassA(wc.lpszClassName, wc.hInstance);
    VirtualFree(procOne, 0, MEM_RELEASE);
    VirtualFree(procTwo, 0, MEM_RELEASE);
}
