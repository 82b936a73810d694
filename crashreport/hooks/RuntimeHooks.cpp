// The hooks that the redirected run-time and class-library routines reach,
// and what the top-level hook reports with.
#include "hooks/RuntimeHooks.h"

#include <string.h>

#include "Sysconst.h"
#include "Sysutils.h"
#include "flow/HandlingFlow.h"
#include "process/HeapCheck.h"
#include "flow/LastWords.h"
#include "flow/Restart.h"
#include "process/ThreadRegistry.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"
#include "verUduzore.h"
#include "zivOzedo.h"

System::TObject* (REG **exceptObjProcRef)(EXCEPTION_RECORD*);
thread_local std::string WebResultText;
volatile bool MainThreadUnwinding;

extern "C" {
// The caller's stack pointer at the call, minus 8: an address just below the
// calling hook's own stack, where the stack tracer starts.
DWORD HookOwnEsp();
}

__asm__(R"(
    .intel_syntax noprefix
    .text
    .globl _HookOwnEsp
    .def _HookOwnEsp; .scl 2; .type 32; .endef
_HookOwnEsp:
    lea eax, [esp-4]
    ret

# Reached from System.DoneExcept's call of TObject.Free (EAX the object,
# EDX the raise frame). DoneExcept goes on with the registers and flags it
# had, so all of them are kept around the hook; then the object is freed
# through this program's own import, as DoneExcept would have done.
    .globl _DoneExceptStub
    .def _DoneExceptStub; .scl 2; .type 32; .endef
_DoneExceptStub:
    pushfd
    pushad
    cld
    call _HookDoneExcept
    popad
    popfd
    call dword ptr [__imp__System_TObject_Free]
    ret
    .att_syntax prefix
)");

namespace {

TCrashReportSettings& S() { return CrashReportSettings; }

#define OWN_FRAME ((DWORD)(uintptr_t)__builtin_frame_address(0))

// Creates the ZovUravadedo a run-time error or a system exception is
// reported with; nil when it cannot be made (no memory).
System::TObject* NewReportObject(const std::string& text) {
    System::TObject* obj = nullptr;
    System::TryExcept([&] { obj = zivOzedo::CreateZovUravadedo(text); }, [](System::TObject*) { NoteSwallowedFault(npReportObject); });
    return obj;
}

void FreeReportObject(System::TObject* obj) {
    System::TryExcept([&] { System::Free(obj); }, [](System::TObject*) { NoteSwallowedFault(npReportObjectFree); });
}

// A report of a run-time error (text or box of Halt0): it cannot continue.
__attribute__((noinline)) void ReportRuntimeError(const char* text, DWORD esp, DWORD ebp) {
    System::TObject* obj = NewReportObject(text ? text : "");
    DispatchException(false, obj, System_ErrorAddr, false, esp, ebp, nullptr);
    FreeReportObject(obj);
}

const DWORD kUnwinding = EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND;

// RtlUnwind up to (not including) frame: the finally parts of the frames in
// between run, then execution goes on after the call. Windows' RtlUnwind
// does not keep EBX, ESI and EDI, so they are saved around it.
__attribute__((noinline)) void UnwindTo(void* frame, EXCEPTION_RECORD* record) {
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

// What the run-time library makes of a system exception record; nil when
// the variable is unset, gives nil, or raises.
System::TObject* ObjectForRecord(EXCEPTION_RECORD* record) {
    System::TObject* obj = nullptr;
    auto proc = exceptObjProcRef ? *exceptObjProcRef : nullptr;
    if (proc) System::TryExcept([&] { obj = proc(record); }, [](System::TObject*) { NoteSwallowedFault(npRecordObject); });
    return obj;
}

// The thread-naming exception of the debugging convention, met as the
// EExternalException that the run-time library made of it.
const DWORD kThreadNameCode = 0x406D1388;
void NameThreadFrom(System::TObject* obj) {
    if (!obj) return;
    // TObject.ClassName's data, read in place: DoneExcept runs for every
    // handled exception, and this costs nothing to those it is not for.
    const unsigned char* name = System::Header(obj->ClassType)->ClassName;
    static const char kClass[] = "EExternalException";
    if (name[0] != sizeof kClass - 1 || memcmp(name + 1, kClass, sizeof kClass - 1) != 0) return;
    const EXCEPTION_RECORD* r = static_cast<Sysutils::EExternal*>(obj)->ExceptionRecord;
    if (!r || r->ExceptionCode != kThreadNameCode || r->ExceptionInformation[0] != 0x1000 ||
        r->ExceptionInformation[3] != 0)
        return;
    DWORD tid = (DWORD)r->ExceptionInformation[2];
    if (tid == 0xFFFFFFFF) tid = GetCurrentThreadId();
    SetThreadName(tid, reinterpret_cast<const char*>(r->ExceptionInformation[1]));
}

}  // namespace

// ---- Class library and Sysutils ------------------------------------------------

__attribute__((noinline)) void REG HookHandleException(System::TObject*, System::TObject*) {
    if (HWND capture = GetCapture()) SendMessageA(capture, WM_CANCELMODE, 0, 0);
    DispatchException(false, nullptr, nullptr, true, HookOwnEsp(), OWN_FRAME, nullptr);
}

__attribute__((noinline)) void REG HookShowException(System::TObject*, System::TObject* exception) {
    System::TRaiseFrame* frame = System_RaiseList();
    DispatchException(false, exception, frame ? frame->ExceptAddr : nullptr, true, HookOwnEsp(), OWN_FRAME, nullptr);
}

__attribute__((noinline)) void REG HookSysShowException(System::TObject* exceptObject, void* exceptAddr) {
    DispatchException(false, exceptObject, exceptAddr, true, HookOwnEsp(), OWN_FRAME, nullptr);
}

__attribute__((noinline)) void REG HookCgiException(void*, void*, void*) {
    DispatchException(false, nullptr, nullptr, true, HookOwnEsp(), OWN_FRAME, nullptr);
}

__attribute__((noinline)) void REG HookWebException(void*, void*, void*) {
    DispatchException(false, nullptr, nullptr, true, HookOwnEsp(), OWN_FRAME, &WebResultText);
}

// ---- Halt0: the run-time error's text and box -------------------------------------

__attribute__((noinline)) bool REG HookRuntimeErrorText(const char* text) {
    ReportRuntimeError(text, HookOwnEsp(), OWN_FRAME);
    return true;   // Halt0 goes on as if the text had been written
}

__attribute__((noinline)) int WINAPI HookRuntimeErrorBox(HWND, const char* text, const char*, UINT) {
    ReportRuntimeError(text, HookOwnEsp(), OWN_FRAME);
    return 0;
}

// ---- Packages and units -------------------------------------------------------------

__attribute__((noinline)) void REG HookInitializePackage(HMODULE module) {
    typedef void (REG * TInitializePackage)(HMODULE);
    auto init = reinterpret_cast<TInitializePackage>((uintptr_t)S().hooks.initializePackageRoutine);
    const DWORD esp = HookOwnEsp(), ebp = OWN_FRAME;
    if (!init) return;
    // The package's failure is reported and then handled here: LoadPackage
    // goes on as if the package had initialised.
    System::TryExcept([&] { init(module); },
                      [&](System::TObject*) { DispatchException(false, nullptr, nullptr, true, esp, ebp, nullptr); });
}

void HookUnitFinalization() {
    // During the main thread's unwind to the top-level handler the exception
    // is not yet on the raise list; finalising now would remove the crash
    // reporter before it reports.
    if (MainThreadUnwinding) return;
    if (GetCurrentThreadId() == System_MainThreadID && System_RaiseList()) return;
    auto final = reinterpret_cast<void (*)()>((uintptr_t)S().hooks.unitFinalRoutine);
    if (final) final();
}

// ---- DoneExcept ------------------------------------------------------------------------

extern "C" void REG HookDoneExcept(System::TObject* obj, System::TRaiseFrame*) {
    System::TryExcept([&] { NameThreadFrom(obj); }, [](System::TObject*) { NoteSwallowedFault(npThreadNameFromObject); });
}

// ---- The top-level handler -----------------------------------------------------------

EXCEPTION_DISPOSITION __cdecl HookTopLevelHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    // 0 is no answer during an unwind: the unwind must go on past us.
    if (record->ExceptionFlags & kUnwinding) return ExceptionContinueSearch;
    ReportAtTopLevel(record, frame);
    // Never "continue execution": the faulting instruction would run again.
    return ExceptionContinueSearch;
}

__attribute__((noinline)) void ReportAtTopLevel(EXCEPTION_RECORD* record, void* frame) {
    __asm__ volatile("cld");
    ReinitFpu();
    if (GetCurrentThreadId() == System_MainThreadID) MainThreadUnwinding = true;
    // A system exception may come from a heap overwritten by the failing
    // code: the finally parts of the unwind and the exception object would
    // release and allocate in it first (a fault there leaves the heap's lock
    // taken). Its strings are drawn from the reserve instead.
    if (record->ExceptionCode != SYSTEM_EXCEPTION_CODE) RouteAroundDamagedCrtHeap();
    UnwindTo(frame, record);
    const DWORD esp = HookOwnEsp();
    if (record->ExceptionCode == SYSTEM_EXCEPTION_CODE)
        ReportUnhandled(reinterpret_cast<System::TObject*>(record->ExceptionInformation[1]),
                        reinterpret_cast<void*>(record->ExceptionInformation[0]), esp);
    if (System::TObject* obj = ObjectForRecord(record)) ReportUnhandled(obj, record->ExceptionAddress, esp);
    // No object because the making faulted inside the process heap, whose
    // lock this thread now keeps: no allocation can succeed from here on.
    if (HeapLostUnderThisThread()) WriteLastWordsAndEnd(record, Sysutils_ExceptionObjectFault());
    ReportSystemException(record);
}

void ReportUnhandled(System::TObject* obj, void* addr, DWORD esp) {
    const bool mainThread = GetCurrentThreadId() == System_MainThreadID;
    DispatchException(false, obj, addr, !mainThread, esp, 0, nullptr);
    // The crash reporter's own threads would keep a process without its main
    // thread alive: end all of it.
    if (mainThread) CloseProgram();
    SetThreadName(GetCurrentThreadId(), "");
    ExitThread(ReportedThreadExitCode);
}

thread_local const EXCEPTION_RECORD* ReportedSystemException;

__attribute__((noinline)) void ReportSystemException(EXCEPTION_RECORD* record) {
    // The search goes on to the system afterwards: its last-chance filter
    // must not report the same exception again.
    ReportedSystemException = record;
    std::string message;
    System::TryExcept([&] { message = SystemExceptionMessage(record); }, [](System::TObject*) { NoteSwallowedFault(npExceptionMessage); });
    System::TObject* obj = NewReportObject(message);
    DispatchException(false, obj, record->ExceptionAddress, false, HookOwnEsp(), OWN_FRAME, nullptr);
    FreeReportObject(obj);
}

// ---- Messages --------------------------------------------------------------------------

std::string SystemExceptionMessage(const EXCEPTION_RECORD* record) {
    const TResStringRec* rec;
    switch (record->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION: return FormatAccessViolation(record);
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: rec = &Sysconst_SRangeError; break;
        case EXCEPTION_FLT_DENORMAL_OPERAND: rec = &Sysconst_SUnderflow; break;
        case EXCEPTION_FLT_DIVIDE_BY_ZERO: rec = &Sysconst_SZeroDivide; break;
        case EXCEPTION_FLT_INEXACT_RESULT: rec = &Sysconst_SInvalidOp; break;
        case EXCEPTION_FLT_INVALID_OPERATION: rec = &Sysconst_SInvalidOp; break;
        case EXCEPTION_FLT_OVERFLOW: rec = &Sysconst_SOverflow; break;
        case EXCEPTION_FLT_STACK_CHECK: rec = &Sysconst_SInvalidOp; break;
        case EXCEPTION_FLT_UNDERFLOW: rec = &Sysconst_SUnderflow; break;
        case EXCEPTION_INT_DIVIDE_BY_ZERO: rec = &Sysconst_SDivByZero; break;
        case EXCEPTION_INT_OVERFLOW: rec = &Sysconst_SIntOverflow; break;
        case EXCEPTION_PRIV_INSTRUCTION: rec = &Sysconst_SPrivilege; break;
        case EXCEPTION_STACK_OVERFLOW: rec = &Sysconst_SStackOverflow; break;
        case STATUS_CONTROL_C_EXIT: rec = &Sysconst_SControlC; break;
        default: {
            std::string text = System_LoadResString(&Sysconst_SExternalException);
            ReplaceFirstPlaceholder("%x", verUduzore::IntToHexEx((uint32_t)record->ExceptionCode, 8, '0'), text);
            return text;
        }
    }
    return System_LoadResString(rec);
}

void ReplaceFirstPlaceholder(const char* placeholder, const std::string& value, std::string& text) {
    const int at = verUduzore::PosStr(placeholder, text, 1, (int)0xFFFFFFFF);
    if (at > 0) {
        text.erase(at - 1, 2);
        text.insert(at - 1, value);
    } else {
        text.insert(0, value);
    }
}

std::string FormatAccessViolation(const EXCEPTION_RECORD* record) {
    std::string text;
    MEMORY_BASIC_INFORMATION info;
    char path[MAX_PATH + 1];
    DWORD length = 0;
    if (VirtualQuery(record->ExceptionAddress, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT)
        length = GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), path, MAX_PATH);
    if (length > 0 && length <= MAX_PATH) {
        path[length] = 0;
        const char* name = strrchr(path, '\\');
        text = System_LoadResString(&Sysconst_SModuleAccessViolation);
        ReplaceFirstPlaceholder("%s", name ? name + 1 : path, text);
    } else {
        text = System_LoadResString(&Sysconst_SAccessViolation);
    }
    ReplaceFirstPlaceholder("%p", verUduzore::IntToHexEx((uint32_t)(uintptr_t)record->ExceptionAddress, 1, '0'), text);
    ReplaceFirstPlaceholder(
        "%s", System_LoadResString(record->ExceptionInformation[0] == 0 ? &Sysconst_SReadAccess : &Sysconst_SWriteAccess),
        text);
    ReplaceFirstPlaceholder("%p", verUduzore::IntToHexEx((uint32_t)record->ExceptionInformation[1], 1, '0'), text);
    return text;
}
