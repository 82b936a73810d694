// Unit Classes of package _rtl.bpl: the thread class TThread.
//
// A thread class derives from Classes::TThread and overrides the thread
// body by declaring   static void REG Execute(Classes::TThread* self);
//   ORQ_CLASS_VAR(MY_DATA, My_TWorker);
//   struct TWorker : Classes::TThread {
//       ORQ_CLASS(TWorker, Classes::TThread, My_TWorker);
//       static void REG Execute(Classes::TThread* self);
//   };
//   ORQ_IMPLEMENT_CLASS(TWorker, My_TWorker);              // in its .cpp
//   TWorker* w = Classes::NewThread<TWorker>(false);      // runs at once
//   Classes_TThread_WaitFor(w); System::Free(w);
// Slot 0 is DoTerminate (runs in the thread after Execute), slot 1 Execute.
// The thread starts through System_BeginThread with the object as the
// parameter. An exception escaping Execute is kept in FatalException (the
// thread object owns it) and the thread ends normally.
#pragma once
#include "System.h"

namespace Classes { struct TThread; }
typedef void (REG *TThreadMethod)(Classes::TThread* self);

ORQ_CLASS_VAR(RTL_DATA, Classes_TThread);

extern "C" {
// Default thread body: does nothing (a descendant overrides it).
RTL_API void REG Classes_TThread_Execute(Classes::TThread* self);
// Default DoTerminate: calls OnTerminate when set.
RTL_API void REG Classes_TThread_DoTerminate(Classes::TThread* self);
// Starts the system thread of a constructed thread object through
// BeginThread (suspended when asked). Raises Exception (SThreadCreateError
// with the system's message) when the thread cannot be created.
RTL_API void Classes_TThread_CreateThread(Classes::TThread* self, bool createSuspended);
RTL_API void Classes_TThread_Resume(Classes::TThread* self);
// Sets Terminated (Execute is expected to look at it).
RTL_API void Classes_TThread_Terminate(Classes::TThread* self);
// Waits until the thread has ended; its ReturnValue.
RTL_API int Classes_TThread_WaitFor(Classes::TThread* self);
// The destructor's work: terminates and waits for a running thread, closes
// the handle, frees FatalException.
RTL_API void Classes_TThread_Destroying(Classes::TThread* self);
}

namespace Classes {

struct TThread : System::TObject {
    ORQ_CLASS(TThread, System::TObject, Classes_TThread);
    template <class T> struct TSlots {
        TThreadMethod DoTerminate = T::DoTerminate;   // slot 0
        TThreadMethod Execute = T::Execute;           // slot 1: the thread body
    };
    static constexpr TThreadMethod DoTerminate = Classes_TThread_DoTerminate;
    static constexpr TThreadMethod Execute = Classes_TThread_Execute;

    HANDLE Handle = nullptr;
    DWORD ThreadID = 0;
    volatile LONG Terminated = 0;
    volatile LONG Finished = 0;
    bool FreeOnTerminate = false;            // the thread frees its object when it ends
    bool Suspended = false;
    int ReturnValue = 0;                     // the thread's exit code
    System::TObject* FatalException = nullptr;   // exception that escaped Execute (owned)
    void (*OnTerminate)(TThread* sender) = nullptr;
    void* Data = nullptr;                    // free for the descendant's use

    ~TThread() { Classes_TThread_Destroying(this); }
};

// Creates a thread object of class T and starts its thread.
template <class T, class... A> T* NewThread(bool createSuspended, A&&... args) {
    T* t = System::Create<T>(std::forward<A>(args)...);
    Classes_TThread_CreateThread(t, createSuspended);
    return t;
}

}  // namespace Classes
