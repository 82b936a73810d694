// Thread creation hooks.
#include "install/ThreadHooks.h"

#include <string.h>
#include <string>

#include "Classes.h"
#include "System.h"
#include "dadAdoVuz.h"
#include "vuzAzore.h"
#include "Sysutils.h"
#include "flow/HandlingFlow.h"
#include "flow/LastWords.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashConstants.h"
#include "install/Patching.h"
#include "report/Modules.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's own base
// This module's import address table entry for CreateThread.
extern void* OwnCreateThreadImport __asm__("__imp__CreateThread@24");

void* realCreateThread = nullptr;
bool skipExtraFrame = false;

// ExceptEsp of a report: the helper's own stack pointer minus 4, just below
// the caller's stack at the moment of the call.
extern "C" DWORD ThreadHookStackPointer();
__asm__(R"(
    .text
    .globl _ThreadHookStackPointer
    .def _ThreadHookStackPointer; .scl 2; .type 32; .endef
_ThreadHookStackPointer:
    leal -4(%esp), %eax
    ret
)");

namespace {

typedef HANDLE(WINAPI* TCreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

// The parameter block of a hooked thread. Registered: set by the creator
// once the thread's entry exists; the thread waits for it before it runs
// its routine (and before it frees the block, which the creator writes to).
struct TThreadStartBlock {
    LPTHREAD_START_ROUTINE Start;
    LPVOID Parameter;
    volatile LONG Registered;
};
static_assert(sizeof(TThreadStartBlock) == 12, "the parameter block is 12 bytes");

// A thread-body stub in its own executable page; behind the 12 bytes of code
// it notes the slot it was written into and the stub made before it, so that
// removal can put the slots back without allocating.
#pragma pack(push, 1)
struct TThreadBodyStub {
    unsigned char MovEdx;      // BA
    void* Previous;            // the class's previous Execute
    unsigned char MovEcx;      // B9
    void* Wrapper;             // ThreadExecuteWrapper
    unsigned char JmpEcx[2];   // FF E1
    void** Slot;
    TThreadBodyStub* Older;
};
#pragma pack(pop)
static_assert(offsetof(TThreadBodyStub, Wrapper) == 6 && offsetof(TThreadBodyStub, Slot) == kThreadBodyStubSize,
              "the stub's layout is fixed");

// Stubs written into class slots, newest first; changed and walked only
// while holding the "HookTThread" mutex.
TThreadBodyStub* redirectedStubs = nullptr;
// Between installation and removal. Wrappers of threads that outlive the
// removal pass straight through: the handling thread they would report to
// may be gone, and with it the pipe.
volatile LONG hooksActive = 0;

bool Read32(const void* address, uint32_t& value) { return dadAdoVuz::TryRead(address, &value, 4); }

// The routine an import stub (FF 25, jmp [slot]) leads to; the address itself otherwise.
void* FollowImportStub(void* code) {
    unsigned char op[2];
    uint32_t slot, destination;
    if (dadAdoVuz::TryRead(code, op, 2) && op[0] == 0xFF && op[1] == 0x25 &&
        Read32(static_cast<char*>(code) + 2, slot) && Read32((void*)(uintptr_t)slot, destination))
        return (void*)(uintptr_t)destination;
    return code;
}

// A stack frame as the frame-pointer chain lays it out: the saved frame
// pointer of the caller, then the return address into it.
struct TFrame {
    uint32_t Outer;
    uint32_t Return;
};
bool ReadFrame(uint32_t frame, TFrame& f) { return frame && dadAdoVuz::TryRead((void*)(uintptr_t)frame, &f, sizeof f); }
// The frame one further out, or 0 when it cannot be read.
uint32_t Outward(uint32_t frame) {
    TFrame f;
    return ReadFrame(frame, f) ? f.Outer : 0;
}

// Holding the "HookTThread" mutex (it serialises every change of class slots
// and of the stub list, and SuspendThreadSafely takes it, so no thread is
// frozen while it changes them): runs body, then releases and closes the
// mutex. Nothing runs when the mutex cannot be had.
template <class F> void WithThreadHookMutex(F body) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, HookThreadMutexName().c_str());
    if (!mutex) return;
    WaitForSingleObject(mutex, INFINITE);  // WAIT_ABANDONED also makes us the owner
    System::TryExcept([&] { body(); }, [](System::TObject*) {});
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// Points the class's Execute slot at a new stub, once per class.
void RedirectExecute(uint32_t cls) {
    void** slot = reinterpret_cast<void**>((uintptr_t)cls + 4);
    uint32_t execute;
    if (!Read32(slot, execute) || IsThreadBodyStub((void*)(uintptr_t)execute)) return;
    WithThreadHookMutex([&] {
        void* previous = *slot;
        if (IsThreadBodyStub(previous)) return;  // another thread was first
        auto* stub = static_cast<TThreadBodyStub*>(
            VirtualAlloc(nullptr, sizeof(TThreadBodyStub), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        if (!stub) return;
        stub->MovEdx = 0xBA;
        stub->Previous = previous;
        stub->MovEcx = 0xB9;
        stub->Wrapper = reinterpret_cast<void*>(&ThreadExecuteWrapper);
        stub->JmpEcx[0] = 0xFF;
        stub->JmpEcx[1] = 0xE1;
        stub->Slot = slot;
        stub->Older = redirectedStubs;
        FlushInstructionCache(GetCurrentProcess(), stub, kThreadBodyStubSize);
        DWORD old;
        if (!VirtualProtect(slot, 4, PAGE_EXECUTE_READWRITE, &old)) {
            VirtualFree(stub, 0, MEM_RELEASE);
            return;
        }
        redirectedStubs = stub;
        *slot = stub;
    });
}

// Whether the thread parameter is a TThread descendant's start block
// ({routine, object}, as BeginThread makes it); its class when it is.
bool ThreadObjectClass(void* parameter, uint32_t& cls) {
    uint32_t object;
    if (!parameter || !Read32(static_cast<char*>(parameter) + 4, object) || !Read32((void*)(uintptr_t)object, cls))
        return false;
    // The topmost ancestor below the root class: the last class whose parent could be read.
    uint32_t c = cls, top = 0;
    for (int step = 0; step < 15 && c > 0x24; ++step) {
        uint32_t parentVar, parent;
        if (!Read32((void*)(uintptr_t)(c - 36), parentVar) || !Read32((void*)(uintptr_t)parentVar, parent)) break;
        top = c;
        c = parent;
    }
    uint32_t nameAddress;
    unsigned char name[8];
    return top > 0x2C && Read32((void*)(uintptr_t)(top - 44), nameAddress) &&
           dadAdoVuz::TryRead((void*)(uintptr_t)nameAddress, name, sizeof name) && name[0] == 7 &&
           memcmp(name + 1, "TThread", 7) == 0;
}

// The code range of the run-time library's BeginThread, analysed once (its
// code does not change): [Begin, End], End 0 when it could not be analysed.
struct TCodeRange {
    uint32_t Begin, End;
};
volatile LONG beginThreadKnown = 0;
TCodeRange beginThreadRange;
TCodeRange BeginThreadRange() {
    if (!beginThreadKnown) {
        TCodeRange r{(uint32_t)(uintptr_t)FollowImportStub(reinterpret_cast<void*>(&System_BeginThread)), 0};
        const dadAdoVuz::TFunctionInfo info = dadAdoVuz::ParseFunction((void*)(uintptr_t)r.Begin);
        if (info.Valid) r.End = (uint32_t)(uintptr_t)info.CodeBegin + info.CodeLen;
        beginThreadRange = r;  // the same values whichever thread gets here first
        InterlockedExchange(&beginThreadKnown, 1);
    }
    return beginThreadRange;
}

// Steps outward from the hook's frame to the creating code's frame; `frame`
// holds the frame reached so far when a fault ends it.
void FindCreator(uint32_t& frame, void* parameter, std::string& creatorText) {
    TFrame f;
    if (skipExtraFrame && ReadFrame(frame, f)) {
        TFrame outer;
        if (ReadFrame(f.Outer, outer) && outer.Return) frame = f.Outer;
    }
    // BeginThread creates on behalf of its caller.
    const TCodeRange beginThread = BeginThreadRange();
    if (ReadFrame(frame, f) && f.Return > beginThread.Begin && f.Return <= beginThread.End) frame = f.Outer;
    // A thread object: its class names the creator, and its constructor
    // (TThread's CreateThread) creates on behalf of its caller.
    uint32_t cls;
    if (ThreadObjectClass(parameter, cls)) {
        creatorText = System_TObject_ClassName((System::TClass)(uintptr_t)cls);
        frame = Outward(frame);
        RedirectExecute(cls);
    }
}

TCreateThread RealCreateThread() {
    if (!realCreateThread)
        realCreateThread = (void*)vuzAzore::GetImageProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread");
    return reinterpret_cast<TCreateThread>(realCreateThread);
}

void ReportThreadException(DWORD ebp) {
    if (!hooksActive) {
        System_Reraise();  // removed meanwhile: on as if never wrapped
        return;
    }
    DispatchException(false, nullptr, nullptr, true, ThreadHookStackPointer(), ebp, nullptr);
}

// Where the crash reporter's hook replaces `from` by `to`: every loaded
// module when it is in the executable, its own module when in a library.
void PatchCreateThreadImports(void* from, void* to) {
    HMODULE own = reinterpret_cast<HMODULE>(&__ImageBase);
    if (GetModuleHandleA(nullptr) == own) PatchImportsOfModules(EnumLoadedModules(false), from, to);
    else PatchImports(own, from, to);
}

}  // namespace

bool IsThreadBodyStub(const void* code) {
    uint32_t wrapper;
    return code && Read32(static_cast<const char*>(code) + 6, wrapper) &&
           wrapper == (uint32_t)(uintptr_t)&ThreadExecuteWrapper;
}

// ---- The hook ----------------------------------------------------------------------

HANDLE WINAPI HookCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    uint32_t frame = (uint32_t)(uintptr_t)__builtin_frame_address(0);
    std::string creatorText;
    System::TryExcept([&] { FindCreator(frame, parameter, creatorText); }, [](System::TObject*) {});
    TFrame creator;
    const DWORD creatorAddr = ReadFrame(frame, creator) ? creator.Return : 0;

    TThreadStartBlock* block = nullptr;
    System::TryExcept([&] { block = static_cast<TThreadStartBlock*>(System_GetMem(sizeof(TThreadStartBlock))); },
                      [](System::TObject*) {});
    LPTHREAD_START_ROUTINE routine = start;
    LPVOID argument = parameter;
    if (block) {
        block->Start = start;
        block->Parameter = parameter;
        block->Registered = 0;
        routine = ThreadStartWrapper;
        argument = block;
    }
    // The thread must not run its routine before its entry exists: it could
    // otherwise fail and end unregistered. A wrapped thread waits for its
    // block's word (no call into the system: suspending it and resuming it
    // cost two); an unwrapped one is made suspended.
    const bool suspended = !block;
    DWORD id = 0;
    const TCreateThread create = RealCreateThread();
    HANDLE thread = create ? create(security, stackSize, routine, argument,
                                    creationFlags | (suspended ? CREATE_SUSPENDED : 0), &id)
                           : nullptr;
    const DWORD error = create ? GetLastError() : ERROR_PROC_NOT_FOUND;
    if (!thread) {
        if (block) System_FreeMem(block);
        SetLastError(error);
        return nullptr;
    }
    if (threadId) System::TryExcept([&] { *threadId = id; }, [](System::TObject*) {});
    const DWORD creatorTid = GetCurrentThreadId();
    System::TryExcept([&] { SetThreadInfo(id, thread, "", creatorText.c_str(), creatorAddr, creatorTid); },
                      [](System::TObject*) {});
    if (block) InterlockedExchange(&block->Registered, 1);  // the block is the thread's from here on
    if (suspended && !(creationFlags & CREATE_SUSPENDED)) ResumeThread(thread);
    SetLastError(error);
    return thread;
}

namespace {
// Outside the guard of a wrapped start: a system exception whose object
// could not be made passes that guard. When the making faulted inside the
// process heap (LastWords.h), nothing else can report it: it ends here.
EXCEPTION_DISPOSITION __cdecl LostHeapHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    if (!(record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) && HeapLostUnderThisThread())
        WriteLastWordsAndEnd(record, Sysutils_ExceptionObjectFault());
    return ExceptionContinueSearch;
}

__attribute__((noinline)) DWORD RunGuarded(const TThreadStartBlock& block) {
    const DWORD ebp = (DWORD)(uintptr_t)__builtin_frame_address(0);
    DWORD result = 0;
    System::TryExcept([&] { result = block.Start(block.Parameter); },
                      [&](System::TObject*) {
                          result = ReportedThreadExitCode;
                          ReportThreadException(ebp);
                      });
    return result;
}
}  // namespace

namespace {
// Until the creator has registered the thread: a few turns of spinning (it
// is usually done before the thread gets here), then yielding, then
// sleeping, so that a creator held up (suspended by a freeze) costs little.
void WaitUntilRegistered(const TThreadStartBlock* block) {
    for (unsigned turn = 0; !block->Registered; ++turn) {
        if (turn < 64) __builtin_ia32_pause();
        else if (turn < 1024) SwitchToThread();
        else Sleep(1);
    }
}
}  // namespace

DWORD WINAPI ThreadStartWrapper(LPVOID p) {
    WaitUntilRegistered(static_cast<TThreadStartBlock*>(p));
    const TThreadStartBlock block = *static_cast<TThreadStartBlock*>(p);
    System_FreeMem(p);
    if (!hooksActive) return block.Start(block.Parameter);
    System::TExceptionRegistration lostHeap;
    lostHeap.Handler = reinterpret_cast<void*>(&LostHeapHandler);
    __asm__ volatile("movl %%fs:0, %0" : "=r"(lostHeap.Next));
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&lostHeap) : "memory");
    DWORD result = RunGuarded(block);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(lostHeap.Next) : "memory");
    if (hooksActive) SetThreadInfo(GetCurrentThreadId(), 0, "", "", 0, 0);
    return result;
}

void REG ThreadExecuteWrapper(Classes::TThread* self, TThreadMethod previous) {
    if (!hooksActive) {
        previous(self);
        return;
    }
    const DWORD ebp = (DWORD)(uintptr_t)__builtin_frame_address(0);
    System::TryExcept([&] { previous(self); }, [&](System::TObject*) { ReportThreadException(ebp); });
    if (hooksActive) SetThreadInfo(GetCurrentThreadId(), 0, "", "", 0, 0);
}

// ---- Installation and removal -------------------------------------------------

void InstallThreadHooks() {
    void* const real = (void*)vuzAzore::GetImageProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread");
    if (real) realCreateThread = real;
    BeginThreadRange();
    uint32_t before = 0;
    const bool ownImport = Read32(&OwnCreateThreadImport, before);
    InterlockedExchange(&hooksActive, 1);
    if (realCreateThread) PatchCreateThreadImports(realCreateThread, reinterpret_cast<void*>(&HookCreateThread));
    // Our own import leads elsewhere (another hook, a debugger's stub) and was
    // left alone: a module linked with the "SR" linker reaches us through one
    // frame more.
    uint32_t after = 0;
    if (ownImport && before != 0 && Read32(&OwnCreateThreadImport, after) && after == before) {
        const PIMAGE_NT_HEADERS nt = vuzAzore::GetImageNtHeaders(reinterpret_cast<HMODULE>(&__ImageBase));
        unsigned char linker[2];
        skipExtraFrame = nt && dadAdoVuz::TryRead(reinterpret_cast<char*>(nt) + 26, linker, 2) && linker[0] == 0x53 &&
                         linker[1] == 0x52;
    }
}

void RemoveThreadHooks() {
    if (realCreateThread) PatchCreateThreadImports(reinterpret_cast<void*>(&HookCreateThread), realCreateThread);
    // Slots that still hold our stubs get their Execute back: a library that
    // carries the crash reporter may be unloaded, and the stubs lead into it.
    WithThreadHookMutex([] {
        for (TThreadBodyStub* s = redirectedStubs; s; s = s->Older) {
            uint32_t now;
            DWORD old;
            if (Read32(s->Slot, now) && now == (uint32_t)(uintptr_t)s && VirtualProtect(s->Slot, 4, PAGE_EXECUTE_READWRITE, &old))
                *s->Slot = s->Previous;
        }
    });
    InterlockedExchange(&hooksActive, 0);
}
