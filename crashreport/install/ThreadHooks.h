// Thread creation hooks: every thread the program creates is wrapped so that
// its exceptions are reported and its creator recorded.
//
// Installation points the CreateThread imports at HookCreateThread: of every
// loaded module when the crash reporter is in the executable, of its own
// module only when it is in a library. The hook registers each new thread
// (creating code address, creating thread, and for a TThread descendant its
// class name) and starts it through ThreadStartWrapper; a TThread
// descendant's class gets its Execute slot pointed, once, at a stub that
// enters ThreadExecuteWrapper. Both wrappers hand an exception that escapes
// to DispatchException and remove the thread from the registry when it ends.
#pragma once
#include <windows.h>

#include "Classes.h"

void InstallThreadHooks();
// Points the redirected imports back at kernel32's CreateThread, puts back
// the Execute slots that still hold our stubs (the stubs themselves stay, a
// thread may be in one), and lets both wrappers pass straight through from
// then on.
void RemoveThreadHooks();

// kernel32's own CreateThread (from its export table), found at installation
// and kept afterwards; nil before the first installation.
extern void* realCreateThread;
// Set at installation from the own module's linker version bytes ("SR") when
// its CreateThread import leads somewhere else than kernel32: the creating
// code is then looked for one stack frame further out.
extern bool skipExtraFrame;

// CreateThread's exact signature. The new thread is registered before the
// hook returns and never runs its routine without its entry: a wrapped
// thread waits in ThreadStartWrapper until the creator has registered it;
// an unwrapped one is created suspended and resumed after (unless the
// caller asked for CREATE_SUSPENDED). Never raises: when its own work fails the
// thread is still created (unwrapped when the parameter block cannot be
// had). On failure it returns 0 with CreateThread's last error and leaves
// *threadId untouched.
HANDLE WINAPI HookCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD creationFlags, LPDWORD threadId);

// The start routine of every hooked thread: block is the 12-byte parameter
// block {start routine, parameter, registered}, which it releases once the
// creator has set `registered` (the thread's entry exists). Returns the start
// routine's result, or 0xFFFFFFFF when it raised (the exception reported
// with the continue option, then handled).
DWORD WINAPI ThreadStartWrapper(LPVOID block);

// Entered from a class's thread-body stub: self in EAX, the class's previous
// Execute in EDX. Runs it; an exception escaping it is reported and handled.
void REG ThreadExecuteWrapper(Classes::TThread* self, TThreadMethod previous);

// The 12-byte thread-body stub: mov edx, previous; mov ecx, wrapper; jmp ecx.
// A class is redirected when the 32-bit value at offset 6 of what its
// Execute slot points to is the address of ThreadExecuteWrapper.
const int kThreadBodyStubSize = 12;
bool IsThreadBodyStub(const void* code);
