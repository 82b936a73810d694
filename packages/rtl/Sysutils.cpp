// Unit Sysutils: the exception classes, the mapping of system exceptions to
// them, ShowException and run-time packages.
#include <string.h>
#include "Internal.h"
#include "Sysconst.h"
#include "Sysutils.h"

ORQ_IMPLEMENT_CLASS(Sysutils::Exception, Sysutils_Exception);
ORQ_IMPLEMENT_CLASS(Sysutils::EAbort, Sysutils_EAbort);
ORQ_IMPLEMENT_CLASS(Sysutils::EOutOfMemory, Sysutils_EOutOfMemory);
ORQ_IMPLEMENT_CLASS(Sysutils::EInOutError, Sysutils_EInOutError);
ORQ_IMPLEMENT_CLASS(Sysutils::EPackageError, Sysutils_EPackageError);
ORQ_IMPLEMENT_CLASS(Sysutils::EExternal, Sysutils_EExternal);
ORQ_IMPLEMENT_CLASS(Sysutils::EExternalException, Sysutils_EExternalException);
ORQ_IMPLEMENT_CLASS(Sysutils::EAccessViolation, Sysutils_EAccessViolation);
ORQ_IMPLEMENT_CLASS(Sysutils::EIntError, Sysutils_EIntError);
ORQ_IMPLEMENT_CLASS(Sysutils::EDivByZero, Sysutils_EDivByZero);
ORQ_IMPLEMENT_CLASS(Sysutils::ERangeError, Sysutils_ERangeError);
ORQ_IMPLEMENT_CLASS(Sysutils::EIntOverflow, Sysutils_EIntOverflow);
ORQ_IMPLEMENT_CLASS(Sysutils::EMathError, Sysutils_EMathError);
ORQ_IMPLEMENT_CLASS(Sysutils::EZeroDivide, Sysutils_EZeroDivide);
ORQ_IMPLEMENT_CLASS(Sysutils::EInvalidOp, Sysutils_EInvalidOp);
ORQ_IMPLEMENT_CLASS(Sysutils::EOverflow, Sysutils_EOverflow);
ORQ_IMPLEMENT_CLASS(Sysutils::EUnderflow, Sysutils_EUnderflow);
ORQ_IMPLEMENT_CLASS(Sysutils::EStackOverflow, Sysutils_EStackOverflow);
ORQ_IMPLEMENT_CLASS(Sysutils::EPrivilege, Sysutils_EPrivilege);
ORQ_IMPLEMENT_CLASS(Sysutils::EControlC, Sysutils_EControlC);
namespace Sysutils {
// Single inheritance without C++ virtuals: GCC lays these out like C structs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Exception, Message) == 4, "the message follows the class reference");
// A field added before ExceptionRecord, or a change in the size of Message, moves this offset and
// stops the build here.
static_assert(offsetof(EExternal, ExceptionRecord) == 28, "documented layout of EExternal");
#pragma GCC diagnostic pop
}  // namespace Sysutils

using namespace Sysutils;

// Releases the record copy that NewExternal made. An object without a record is accepted, and
// clearing the pointer means a second call frees nothing.
void Sysutils_EExternal_Destroying(EExternal* obj) {
    System_FreeMem(obj->ExceptionRecord);
    obj->ExceptionRecord = nullptr;
}

// ---- System exceptions to objects --------------------------------------------
namespace {
// E must have EExternal's ExceptionRecord field. The object gets its own heap copy of the record
// because the system's record lies on the stack and is gone once a handler has resumed.
template <class E> System::TObject* NewExternal(EXCEPTION_RECORD* record, std::string message) {
    E* obj = System::Create<E>(std::move(message));
    obj->ExceptionRecord = static_cast<EXCEPTION_RECORD*>(System_GetMem(sizeof(EXCEPTION_RECORD)));
    *obj->ExceptionRecord = *record;
    obj->ExceptionRecord->ExceptionRecord = nullptr;   // the chained record does not outlive the dispatch
    return obj;
}
std::string Load(const TResStringRec& rec) { return System_LoadResString(&rec); }
}  // namespace

std::string Sysutils_FormatAccessViolation(const EXCEPTION_RECORD* record) {
    std::string text;
    MEMORY_BASIC_INFORMATION info;
    char path[MAX_PATH + 1];
    DWORD length = 0;
    // For code in a loaded module, AllocationBase is the module's load address, which is also its
    // HMODULE. A call through a null pointer faults at address 0, which is not committed, so
    // length stays 0 and the text without a module name is used.
    if (VirtualQuery(record->ExceptionAddress, &info, sizeof info) && info.State == MEM_COMMIT)
        length = GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), path, MAX_PATH);
    if (length > 0 && length <= MAX_PATH) {
        // A path cut off at MAX_PATH may come back without a terminator; the buffer has one byte
        // more for it.
        path[length] = 0;
        const char* name = strrchr(path, '\\');
        text = Load(Sysconst_SModuleAccessViolation);
        // Each call fills the first placeholder still left, so the calls must follow the order in
        // the text: module, code address, kind of access, data address.
        Rtl::ReplaceFirst(text, "%s", name ? name + 1 : path);
    } else {
        text = Load(Sysconst_SAccessViolation);
    }
    Rtl::ReplaceFirst(text, "%p", Rtl::Hex(reinterpret_cast<unsigned long>(record->ExceptionAddress), 1));
    // The first parameter is 0 for a read; a record without parameters also counts as a read.
    bool read = record->NumberParameters < 1 || record->ExceptionInformation[0] == 0;
    Rtl::ReplaceFirst(text, "%s", Load(read ? Sysconst_SReadAccess : Sysconst_SWriteAccess));
    // With a minimum of one digit, address 0 is shown as "0" and 0x10 as "10".
    Rtl::ReplaceFirst(text, "%p", Rtl::Hex(record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0, 1));
    return text;
}

namespace {
System::TObject* MakeExceptionObject(EXCEPTION_RECORD* r) {
    switch (r->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: return NewExternal<EAccessViolation>(r, Sysutils_FormatAccessViolation(r));
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return NewExternal<ERangeError>(r, Load(Sysconst_SRangeError));
    case EXCEPTION_FLT_DENORMAL_OPERAND: return NewExternal<EUnderflow>(r, Load(Sysconst_SUnderflow));
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return NewExternal<EZeroDivide>(r, Load(Sysconst_SZeroDivide));
    case EXCEPTION_FLT_INEXACT_RESULT: return NewExternal<EInvalidOp>(r, Load(Sysconst_SInvalidOp));
    case EXCEPTION_FLT_INVALID_OPERATION: return NewExternal<EInvalidOp>(r, Load(Sysconst_SInvalidOp));
    case EXCEPTION_FLT_OVERFLOW: return NewExternal<EOverflow>(r, Load(Sysconst_SOverflow));
    case EXCEPTION_FLT_STACK_CHECK: return NewExternal<EInvalidOp>(r, Load(Sysconst_SInvalidOp));
    case EXCEPTION_FLT_UNDERFLOW: return NewExternal<EUnderflow>(r, Load(Sysconst_SUnderflow));
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return NewExternal<EDivByZero>(r, Load(Sysconst_SDivByZero));
    case EXCEPTION_INT_OVERFLOW: return NewExternal<EIntOverflow>(r, Load(Sysconst_SIntOverflow));
    case EXCEPTION_PRIV_INSTRUCTION: return NewExternal<EPrivilege>(r, Load(Sysconst_SPrivilege));
    case EXCEPTION_STACK_OVERFLOW: return NewExternal<EStackOverflow>(r, Load(Sysconst_SStackOverflow));
    case STATUS_CONTROL_C_EXIT: return NewExternal<EControlC>(r, Load(Sysconst_SControlC));
    // A failed allocation (operator new, the C++ library's length errors): the
    // reserve object, since making a new one needs memory.
    case STATUS_NO_MEMORY: return Rtl::ReserveOutOfMemory();
    default: {
        std::string text = Load(Sysconst_SExternalException);
        Rtl::ReplaceFirst(text, "%x", Rtl::Hex(r->ExceptionCode, 8));
        return NewExternal<EExternalException>(r, text);
    }
    }
}

// ---- A making that faults ----------------------------------------------------
// Making an object allocates, and the fault being mapped may come from a heap
// that the failing code overwrote: the allocation can then fault inside the
// heap's own code, with the heap's lock taken. Every guard met by that second
// fault would make an object for it again, faulting again, until the stack
// runs out. So the making runs under a guard of its own, innermost on the
// chain: whatever is raised inside it ends the making, which gives nil, and
// a fault met while this thread is still making (a guard inside the making
// that asks again) gives nil at once without allocating.
//
// The thread's state is kept in a slot of the system's thread-local storage
// (not the compiler's, which MinGW backs with msvcrt's heap):
// kMaking while it makes, else the address of the fault that ended its last
// making, or nil.
void* const kMaking = reinterpret_cast<void*>(1);

struct TMakingGuard {
    System::TExceptionRegistration Reg;   // first: the system passes its address to the handler
    void* Jump[5];                        // __builtin_setjmp buffer
    void* FaultAddress;
};

__attribute__((noinline)) void LeaveMaking(TMakingGuard* g) { __builtin_longjmp(g->Jump, 1); }

void SetMakingState(void* state) { Rtl::SetTlsValue(Rtl::MakingTlsIndex, state); }
void* MakingState() { return Rtl::TlsValue(Rtl::MakingTlsIndex); }

EXCEPTION_DISPOSITION __cdecl MakingGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    auto* g = static_cast<TMakingGuard*>(frame);
    g->FaultAddress = record->ExceptionAddress;
    Rtl::UnwindTo(frame, record);
    Rtl::SetChainHead(g->Reg.Next);
    __asm__ volatile("cld");
    LeaveMaking(g);
    return ExceptionContinueSearch;   // not reached
}
}  // namespace

__attribute__((noinline)) System::TObject* REG Sysutils_GetExceptionObject(EXCEPTION_RECORD* r) {
    if (Rtl::MakingTlsIndex == TLS_OUT_OF_INDEXES) return MakeExceptionObject(r);
    if (MakingState() == kMaking) return nullptr;
    // Everything the resumed path needs is in memory: after the jump back
    // only the frame pointer and the stack pointer are restored.
    EXCEPTION_RECORD* volatile record = r;
    System::TObject* volatile obj = nullptr;
    TMakingGuard g;
    g.FaultAddress = nullptr;
    SetMakingState(kMaking);
    Rtl::Register(&g.Reg, reinterpret_cast<void*>(&MakingGuardHandler));
    if (__builtin_setjmp(g.Jump) == 0) {
        obj = MakeExceptionObject(record);
        Rtl::SetChainHead(g.Reg.Next);
        SetMakingState(nullptr);
        return obj;
    }
    // A block the making had taken before it faulted is lost: releasing it
    // would go back into the heap that faulted.
    void* fault = *static_cast<void* volatile*>(&g.FaultAddress);
    SetMakingState(fault && fault != kMaking ? fault : reinterpret_cast<void*>(2));
    return nullptr;
}

void* Sysutils_ExceptionObjectFault() {
    if (Rtl::MakingTlsIndex == TLS_OUT_OF_INDEXES) return nullptr;
    void* state = MakingState();
    return state == kMaking ? nullptr : state;
}

// The object sits in static storage, so getting it needs no block for the object itself when the
// heap is exhausted. TObject.Free compares against it, so the first Free of a non-null object also
// makes it.
System::TObject* Rtl::ReserveOutOfMemory() {
    alignas(EOutOfMemory) static char storage[sizeof(EOutOfMemory)];
    static volatile LONG made;
    auto* obj = reinterpret_cast<EOutOfMemory*>(storage);
    // Only the call that changes made from 0 to 1 runs the constructor; a second construction
    // would overwrite a live object.
    if (InterlockedCompareExchange(&made, 1, 0) == 0) {
        new (storage) EOutOfMemory(Load(Sysconst_SOutOfMemory));
        // The class reference is set by hand because the object is not made through
        // System::Create.
        obj->ClassType = EOutOfMemory::Class();
    }
    return obj;
}

// ---- ShowException -----------------------------------------------------------
std::string Sysutils_ExceptionErrorMessage(System::TObject* obj, void* address) {
    char path[MAX_PATH + 1] = "";
    MEMORY_BASIC_INFORMATION info;
    // An address outside committed memory or outside any module leaves path empty, and the message
    // then has an empty module name.
    if (VirtualQuery(address, &info, sizeof info) && info.State == MEM_COMMIT &&
        !GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), path, MAX_PATH))
        path[0] = 0;
    path[MAX_PATH] = 0;
    const char* module = strrchr(path, '\\');
    module = module ? module + 1 : path;
    std::string text = Load(Sysconst_SExceptionMessage);
    Rtl::ReplaceFirst(text, "%s", obj ? obj->ClassName() : std::string("?"));
    Rtl::ReplaceFirst(text, "%s", module);
    Rtl::ReplaceFirst(text, "%p", Rtl::Hex(reinterpret_cast<unsigned long>(address), 8));
    // An object that is not an Exception has no Message, so its text stays empty.
    auto* e = System::As<Exception>(obj);
    std::string message = e ? e->Message : std::string();
    // "Disk full" becomes "Disk full." while an empty message gets no full stop. The message is
    // filled in last, so a "%s" or "%p" inside it is not taken for a placeholder.
    if (!message.empty() && message.back() != '.') message += '.';
    Rtl::ReplaceFirst(text, "%s", message);
    return text;
}

// Only shows the text: obj is not freed and the program is not ended here.
void REG Sysutils_ShowException(System::TObject* obj, void* address) {
    std::string text = Sysutils_ExceptionErrorMessage(obj, address);
    if (System_IsConsole) {
        System_Write0CString((text + "\r\n").c_str());
    } else {
        char title[MAX_PATH + 1] = "";
        GetModuleFileNameA(nullptr, title, MAX_PATH);
        const char* name = strrchr(title, '\\');
        // There is no owner window to disable, so MB_TASKMODAL is what blocks the thread's other
        // top-level windows while the box is open.
        MessageBoxA(nullptr, text.c_str(), name ? name + 1 : title, MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    }
}

// ---- Packages ----------------------------------------------------------------
namespace {
// Registered around a package's initialisation: when it raises, the
// package is finalised and unloaded while the exception goes on.
struct TPackageGuard {
    // Must stay first: the system passes the record's address as frame, and the handler casts that
    // to TPackageGuard.
    System::TExceptionRegistration Reg;
    HMODULE Module;
};
EXCEPTION_DISPOSITION __cdecl PackageGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        HMODULE m = static_cast<TPackageGuard*>(frame)->Module;
        Sysutils_UnloadPackage(m);
    }
    return ExceptionContinueSearch;
}
typedef void (*TPackageProc)();

// The packages whose initialisation is running or did not come to its end.
// Few and short-lived entries; the lock is never held while a package's code runs.
struct TUnfinishedPackages {
    CRITICAL_SECTION Lock;
    HMODULE Modules[16];
    int Count;
    TUnfinishedPackages() { InitializeCriticalSection(&Lock); }
};
TUnfinishedPackages& Unfinished() {
    static TUnfinishedPackages list;
    return list;
}
void SetUnfinished(HMODULE module, bool unfinished) {
    TUnfinishedPackages& u = Unfinished();
    EnterCriticalSection(&u.Lock);
    int at = 0;
    while (at < u.Count && u.Modules[at] != module) ++at;
    if (unfinished && at == u.Count && u.Count < 16) u.Modules[u.Count++] = module;
    if (!unfinished && at < u.Count) u.Modules[at] = u.Modules[--u.Count];
    LeaveCriticalSection(&u.Lock);
}
}  // namespace

__attribute__((noinline)) void REG Sysutils_InitializePackage(HMODULE module) {
    auto init = reinterpret_cast<TPackageProc>(GetProcAddress(module, "Initialize"));
    if (!init) return;
    // A raise leaves the mark: the package stays "not initialised".
    SetUnfinished(module, true);
    init();
    SetUnfinished(module, false);
}

bool Sysutils_PackageInitialized(HMODULE module) {
    TUnfinishedPackages& u = Unfinished();
    EnterCriticalSection(&u.Lock);
    bool found = false;
    for (int i = 0; i < u.Count; ++i) found = found || u.Modules[i] == module;
    LeaveCriticalSection(&u.Lock);
    return !found;
}

__attribute__((noinline)) void REG Sysutils_FinalizePackage(HMODULE module) {
    auto final = reinterpret_cast<TPackageProc>(GetProcAddress(module, "Finalize"));
    if (final) final();
}

void REG Sysutils_UnloadPackage(HMODULE module) {
    if (!module) return;
    Sysutils_FinalizePackage(module);
    SetUnfinished(module, false);
    FreeLibrary(module);
}

// Returns a module that is loaded and initialised, or raises: EPackageError when the library
// cannot be loaded, or whatever Initialize raised, after the guard has unloaded the package.
__attribute__((noinline)) HMODULE REG Sysutils_LoadPackage(const std::string& name) {
    HMODULE module = LoadLibraryA(name.c_str());
    if (!module) {
        std::string text = Load(Sysconst_SCannotLoadPackage);
        Rtl::ReplaceFirst(text, "%s", name);
        RaiseNew<EPackageError>(text);
    }
    TPackageGuard guard;
    // Set before the guard is registered, since the handler reads it as soon as an exception
    // passes.
    guard.Module = module;
    Rtl::Register(&guard.Reg, reinterpret_cast<void*>(&PackageGuardHandler));
    Sysutils_InitializePackage(module);
    // The guard lives in this stack frame and must leave the chain before the return; otherwise
    // the next exception would walk into a dead record.
    Rtl::SetChainHead(guard.Reg.Next);
    return module;
}
