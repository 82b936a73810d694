// Raising, try/except and try/finally over structured exception handling,
// the per-thread raise list, and the top-level exception handler.
#include <string.h>
#include "Internal.h"
#include "Sysutils.h"

using System::TExceptionRegistration;
using System::TObject;
using System::TRaiseFrame;

System::TObject* (REG *System_ExceptObjProc)(EXCEPTION_RECORD*) = Sysutils_GetExceptionObject;

namespace {
const DWORD kUnwinding = EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND;

// ---- Raise list ----------------------------------------------------------------
TRaiseFrame* Top() { return static_cast<TRaiseFrame*>(Rtl::TlsValue(System_RaiseListTlsIndex)); }
void SetTop(TRaiseFrame* f) { Rtl::SetTlsValue(System_RaiseListTlsIndex, f); }
// Removes f wherever it is on the list (it is normally the innermost).
void Unlink(TRaiseFrame* f) {
    TRaiseFrame* top = Top();
    if (top == f) { SetTop(f->Next); return; }
    for (TRaiseFrame* p = top; p; p = p->Next)
        if (p->Next == f) { p->Next = f->Next; return; }
}

}  // namespace

// RtlUnwind up to (not including) frame, then back here: the unwind
// continues at the instruction after the call. RtlUnwind does not promise to
// keep EBX, ESI and EDI (Windows' does not), so they are saved around it.
__attribute__((noinline)) void Rtl::UnwindTo(void* frame, EXCEPTION_RECORD* record) {
    __asm__ volatile(
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushl $0\n\t"
        "pushl %1\n\t"
        "pushl $1f\n\t"
        "pushl %0\n\t"
        "call _RtlUnwind@16\n"
        "1:\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx"
        :
        : "r"(frame), "r"(record)
        : "eax", "ecx", "edx", "memory");
}

namespace {

// The object a guard catches for a record: the raised object, or what
// ExceptObjProc makes of a system exception (nil: not ours to catch).
TObject* ObjectOf(EXCEPTION_RECORD* record, void** address) {
    if (record->ExceptionCode == SYSTEM_EXCEPTION_CODE && record->NumberParameters >= 2) {
        *address = reinterpret_cast<void*>(record->ExceptionInformation[0]);
        return reinterpret_cast<TObject*>(record->ExceptionInformation[1]);
    }
    *address = record->ExceptionAddress;
    auto proc = System_ExceptObjProc;
    return proc ? proc(record) : nullptr;
}

// The x87 exception codes (0xC000008D to 0xC0000093).
bool IsFloatCode(DWORD code) { return code >= STATUS_FLOAT_DENORMAL_OPERAND && code <= STATUS_FLOAT_UNDERFLOW; }

// ---- try/except ------------------------------------------------------------------
struct TExceptFrame {
    TExceptionRegistration Reg;   // first: the system passes its address to the handler
    void* Jump[5];                // __builtin_setjmp buffer of System_TryExcept
    TRaiseFrame Raise;
    EXCEPTION_RECORD Record;      // copy: the system's record lies below the resumed stack
};
// Registered while the except part runs: an exception leaving it ends ours.
struct THandlerGuard {
    TExceptionRegistration Reg;
    TExceptFrame* Owner;
};

__attribute__((noinline)) void JumpBack(TExceptFrame* f) { __builtin_longjmp(f->Jump, 1); }

// Touching a guard page clears its guard before the fault is raised. On
// another thread's stack that guard is what grows the stack: a guard that
// ends such a fault puts it back. (A thread's own guard page never gets
// here: the system grows that stack without raising.)
void RestoreGuardPage(const EXCEPTION_RECORD* r) {
    if (r->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || r->NumberParameters < 2) return;
    void* page = reinterpret_cast<void*>(r->ExceptionInformation[1] & ~(ULONG_PTR)0xFFF);
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(page, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD)) return;
    DWORD old;
    VirtualProtect(page, 1, mbi.Protect | PAGE_GUARD, &old);
}

EXCEPTION_DISPOSITION __cdecl ExceptHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & kUnwinding) return ExceptionContinueSearch;
    auto* f = static_cast<TExceptFrame*>(frame);
    void* address;
    TObject* obj = ObjectOf(record, &address);
    if (!obj) return ExceptionContinueSearch;
    RestoreGuardPage(record);
    f->Record = *record;
    f->Record.ExceptionRecord = nullptr;
    f->Raise.ExceptAddr = address;
    f->Raise.ExceptObject = obj;
    f->Raise.ExceptionRecord = &f->Record;
    Rtl::UnwindTo(frame, record);   // the inner frames' finally parts run now
    Rtl::SetChainHead(f->Reg.Next);
    if (IsFloatCode(record->ExceptionCode)) __asm__ volatile("fnclex");
    __asm__ volatile("cld");
    JumpBack(f);
    return ExceptionContinueSearch;   // not reached
}

EXCEPTION_DISPOSITION __cdecl HandlerGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (!(record->ExceptionFlags & kUnwinding)) return ExceptionContinueSearch;
    TExceptFrame* f = static_cast<THandlerGuard*>(frame)->Owner;
    Unlink(&f->Raise);
    bool reraised = record->ExceptionCode == SYSTEM_EXCEPTION_CODE && record->NumberParameters >= 2 &&
                    record->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(f->Raise.ExceptObject);
    if (!reraised) System_TObject_Free(f->Raise.ExceptObject);
    return ExceptionContinueSearch;
}

// ---- try/finally ---------------------------------------------------------------
struct TFinallyFrame {
    TExceptionRegistration Reg;
    System::TGuardedProc Finally;
    void* Context;
};

EXCEPTION_DISPOSITION __cdecl FinallyHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & kUnwinding) {
        auto* f = static_cast<TFinallyFrame*>(frame);
        f->Finally(f->Context);
    }
    return ExceptionContinueSearch;
}
}  // namespace

// ---- Exports -------------------------------------------------------------------
void System_RaiseAt(TObject* obj, void* address) {
    ULONG_PTR args[2] = {reinterpret_cast<ULONG_PTR>(address), reinterpret_cast<ULONG_PTR>(obj)};
    RaiseException(SYSTEM_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 2, args);
    __builtin_unreachable();
}

__attribute__((noinline)) void System_Raise(TObject* obj) { System_RaiseAt(obj, __builtin_return_address(0)); }

void System_Reraise() {
    TRaiseFrame* f = Top();
    if (f) System_RaiseAt(f->ExceptObject, f->ExceptAddr);
}

__attribute__((noinline)) bool System_TryExcept(System::TGuardedProc body, void* context,
                                                System::TExceptProc handler, void* handlerContext) {
    // Everything the resumed path needs is in memory: after the jump back
    // only the frame pointer and the stack pointer are restored.
    volatile System::TExceptProc h = handler;
    void* volatile hc = handlerContext;
    TExceptFrame f;
    Rtl::Register(&f.Reg, reinterpret_cast<void*>(&ExceptHandler));
    if (__builtin_setjmp(f.Jump) == 0) {
        body(context);
        Rtl::SetChainHead(f.Reg.Next);
        return false;
    }
    f.Raise.Next = Top();
    SetTop(&f.Raise);
    THandlerGuard guard;
    guard.Owner = &f;
    Rtl::Register(&guard.Reg, reinterpret_cast<void*>(&HandlerGuardHandler));
    h(hc, f.Raise.ExceptObject);
    Rtl::SetChainHead(guard.Reg.Next);
    System_DoneExcept();
    return true;
}

__attribute__((noinline)) void System_TryFinally(System::TGuardedProc body, void* context,
                                                 System::TGuardedProc finally, void* finallyContext) {
    TFinallyFrame f;
    f.Finally = finally;
    f.Context = finallyContext;
    Rtl::Register(&f.Reg, reinterpret_cast<void*>(&FinallyHandler));
    body(context);
    Rtl::SetChainHead(f.Reg.Next);
    finally(finallyContext);
}

TRaiseFrame* System_RaiseList() { return Top(); }

TObject* System_ExceptObject() {
    TRaiseFrame* f = Top();
    return f ? f->ExceptObject : nullptr;
}

TObject* System_AcquireExceptionObject() {
    TRaiseFrame* f = Top();
    if (!f) return nullptr;
    TObject* obj = f->ExceptObject;
    f->ExceptObject = nullptr;   // DoneExcept then frees nothing
    return obj;
}

TRaiseFrame* RtlPopRaiseFrame() {
    TRaiseFrame* f = Top();
    if (f) SetTop(f->Next);
    return f;
}

// ---- Top-level handler ---------------------------------------------------------
// Nobody caught the exception: unwind (finally parts run), then run-time error
// 217, or 216 for an access violation, at the exception's address. A second
// exception while halting ends the process at once with the first code.
EXCEPTION_DISPOSITION __cdecl System_TopLevelHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    static volatile LONG halting;
    if (record->ExceptionFlags & kUnwinding) return ExceptionContinueSearch;
    __asm__ volatile("cld");
    Rtl::UnwindTo(frame, record);
    void* address = record->ExceptionAddress;
    if (record->ExceptionCode == SYSTEM_EXCEPTION_CODE && record->NumberParameters >= 2)
        address = reinterpret_cast<void*>(record->ExceptionInformation[0]);
    int code = record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? 216 : 217;
    if (InterlockedExchange(&halting, 1)) ExitProcess(System_ExitCode);
    System_ErrorAddr = address;
    System_Halt0(code);
}
