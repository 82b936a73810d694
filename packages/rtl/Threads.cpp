// System.BeginThread and the thread class Classes::TThread.
#include "Classes.h"
#include "Internal.h"
#include "Sysconst.h"
#include "Sysutils.h"

namespace {
// The 8-byte block a new thread receives: start routine, then its parameter.
struct TThreadRec {
    TThreadFunc Func;
    void* Parameter;
};
static_assert(sizeof(TThreadRec) == 8, "the crash reporter reads the parameter at +4");

// Start routine of every BeginThread thread: the top-level handler first,
// so that an exception nobody catches ends in a run-time error.
DWORD WINAPI ThreadWrapper(LPVOID p) {
    System::TExceptionRegistration topLevel;
    Rtl::Register(&topLevel, reinterpret_cast<void*>(&System_TopLevelHandler));
    auto* rec = static_cast<TThreadRec*>(p);
    // Both fields are copied out before the block goes back to the heap, because the new thread
    // owns the block and func may run for a long time.
    TThreadFunc func = rec->Func;
    void* parameter = rec->Parameter;
    System_FreeMem(rec);
    int result = func(parameter);
    // The registration record lives in this stack frame, so it must leave the exception chain
    // before the function returns.
    Rtl::SetChainHead(topLevel.Next);
    return result;
}
}  // namespace

HANDLE System_BeginThread(SECURITY_ATTRIBUTES* security, unsigned stackSize, TThreadFunc func,
                          void* parameter, unsigned creationFlags, DWORD* threadId) {
    auto* rec = static_cast<TThreadRec*>(System_GetMem(sizeof(TThreadRec)));
    rec->Func = func;
    rec->Parameter = parameter;
    System_IsMultiThread = true;
    DWORD id = 0;
    HANDLE h = CreateThread(security, stackSize, ThreadWrapper, rec, creationFlags, &id);
    if (!h) {
        // System_FreeMem may change the thread's last error, so the code from CreateThread is
        // saved and put back for the caller, which builds its message from it.
        DWORD error = GetLastError();
        System_FreeMem(rec);
        SetLastError(error);
    }
    if (threadId) *threadId = id;
    return h;
}

// ---- TThread -------------------------------------------------------------
ORQ_IMPLEMENT_CLASS(Classes::TThread, Classes_TThread);
namespace Classes {
// A class reference points just past the 44-byte header. Execute sits at 48 in the record, so 48 -
// 44 = 4, one 32-bit pointer after DoTerminate.
static_assert(offsetof(System::TClassRecord<TThread>, Slots.Execute) - sizeof(System::TClassHeader) == 4,
              "Execute is slot 1");
}  // namespace Classes

using Classes::TThread;

void REG Classes_TThread_Execute(TThread*) {}

void REG Classes_TThread_DoTerminate(TThread* self) {
    if (self->OnTerminate) self->OnTerminate(self);
}

namespace {
// The thread body: Execute under a guard (what escapes it becomes
// FatalException), then DoTerminate; the thread frees a FreeOnTerminate object.
int REG ThreadProc(void* p) {
    auto* self = static_cast<TThread*>(p);
    // A thread terminated before it first runs skips Execute but still goes through DoTerminate.
    if (!self->Terminated) {
        // Acquiring the object takes it off the raise list's ownership; otherwise it would be
        // freed when the handler returns and FatalException would dangle.
        System::TryExcept([&] { System::Slots(self).Execute(self); },
                          [&](System::TObject*) { self->FatalException = System_AcquireExceptionObject(); });
    }
    // Both values are read before DoTerminate, so an OnTerminate handler that changes
    // FreeOnTerminate or ReturnValue no longer affects this run.
    bool freeIt = self->FreeOnTerminate;
    int result = self->ReturnValue;
    System::Slots(self).DoTerminate(self);
    // Once Finished is set, another thread's destructor no longer waits. From here on only locals
    // are used, unless this thread itself frees the object.
    InterlockedExchange(&self->Finished, 1);
    if (freeIt) System::Free(self);
    return result;
}
}  // namespace

void Classes_TThread_CreateThread(TThread* self, bool createSuspended) {
    self->Suspended = createSuspended;
    // The thread is always created suspended, so Handle and ThreadID are stored before ThreadProc
    // can use or free the object.
    self->Handle = System_BeginThread(nullptr, 0, ThreadProc, self, CREATE_SUSPENDED, &self->ThreadID);
    if (!self->Handle) {
        // Starts empty so that the placeholder is replaced by nothing if the system has no text
        // for the error.
        char message[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0,
                       message, sizeof message, nullptr);
        std::string text = System_LoadResString(&Sysconst_SThreadCreateError);
        Rtl::ReplaceFirst(text, "%s", message);
        Sysutils::RaiseNew<Sysutils::Exception>(text);
    }
    if (!createSuspended) ResumeThread(self->Handle);
}

void Classes_TThread_Resume(TThread* self) {
    // ResumeThread returns the previous suspend count: 1 means the thread now runs, 2 that it is
    // still suspended, and 0xFFFFFFFF that the call failed; the last two leave Suspended alone.
    if (self->Handle && ResumeThread(self->Handle) <= 1) self->Suspended = false;
}

void Classes_TThread_Terminate(TThread* self) { InterlockedExchange(&self->Terminated, 1); }

int Classes_TThread_WaitFor(TThread* self) {
    if (!self->Handle) return self->ReturnValue;
    WaitForSingleObject(self->Handle, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(self->Handle, &code);
    return static_cast<int>(code);
}

void Classes_TThread_Destroying(TThread* self) {
    // A FreeOnTerminate thread frees itself from its own thread: no wait then.
    if (self->Handle && self->ThreadID != GetCurrentThreadId() && !self->Finished) {
        Classes_TThread_Terminate(self);
        // A suspended thread could never reach its end, and the wait below would not return.
        if (self->Suspended) Classes_TThread_Resume(self);
        WaitForSingleObject(self->Handle, INFINITE);
    }
    if (self->Handle) CloseHandle(self->Handle);
    self->Handle = nullptr;
    System::Free(self->FatalException);
    self->FatalException = nullptr;
}
