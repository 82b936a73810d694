// Unit System of package _rtl.bpl: the object model, memory, raising and
// guarding, the raise list, unit start-up and halt, run-time errors, text
// output, resource strings and threads.
//
// Object model in five minutes
//   An object is a block from GetMem whose first word is its class reference
//   (TObject::ClassType). A class reference points at the class's virtual
//   method slots; the 44 bytes before it are a TClassHeader:
//       -44  class name, a length-prefixed text
//       -40  instance size
//       -36  address of a variable holding the parent's class reference (nil for TObject)
//       -32  published-method table (name to code), or nil
//       -28 .. -8  reserved, zero
//       -4   Destroy: runs the object's C++ destructor (not its memory)
//   Slot 0 is the first virtual method of the class's own slot list (for a
//   thread class: 0 DoTerminate, 1 Execute). Other modules read classes
//   they did not create through this layout, so it is fixed.
//
//   A class is a C++ struct derived (singly) from TObject, with no C++
//   virtual functions. Its header names it with ORQ_CLASS and one .cpp of
//   the module that owns it builds its class record with ORQ_IMPLEMENT_CLASS:
//
//       ORQ_CLASS_VAR(MY_DATA, Orq_TFoo);            // the class variable, before the struct
//       struct TFoo : System::TObject {
//           ORQ_CLASS(TFoo, System::TObject, Orq_TFoo);
//           int Count = 0;
//       };
//       ORQ_IMPLEMENT_CLASS(TFoo, Orq_TFoo);        // in one .cpp, at global scope
//
//       TFoo* f = System::Create<TFoo>();            // GetMem + constructor + class reference
//       System::Free(f);                             // nil-safe: destructor + FreeMem
//
//   Virtual methods: a class with slots declares a member template
//   TSlots<T> whose members are routine pointers defaulting to T::Name, and
//   static routines of those names; a descendant overrides a slot by
//   declaring a static routine of the same name and signature (a wrong
//   signature does not compile). Call through System::Slots(obj).Name(obj).
//   Classes::TThread (Classes.h) is the example.
//
// Exports: routines by their extern "C" names below (System_...), data by
// the same kind of names; the routines the crash reporter looks up carry
// in addition the names listed in packages/rtl/README.md.
// Calling convention: REG marks the register convention (EAX, EDX, ECX).
#pragma once
#include <windows.h>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#ifdef ORQ_BUILDING_RTL
#define RTL_API __declspec(dllexport)
#define RTL_DATA __declspec(dllexport)
#else
#define RTL_API
#define RTL_DATA __declspec(dllimport)
#endif
#define REG __attribute__((regparm(3)))

namespace System {
struct TObject;
typedef const void* TClass;   // a class reference: the address of slot 0
struct TClassHeader;
struct TRaiseFrame;
struct TPublishedMethod { const char* Name; void* Code; };
struct TPublishedMethods { int Count; const TPublishedMethod* Items; };
}  // namespace System

extern "C" {
// ---- Objects -------------------------------------------------------------
RTL_DATA extern System::TClass System_TObject;   // class variable of TObject

// Runs the object's destructor and releases it; nil does nothing. Never raises
// unless the destructor does. Register convention: the object in EAX.
RTL_API void REG System_TObject_Free(System::TObject* obj);
// The class name (never empty for a class built by ORQ_IMPLEMENT_CLASS).
RTL_API std::string System_TObject_ClassName(System::TClass cls);
// The parent class, nil for TObject.
RTL_API System::TClass System_TObject_ClassParent(System::TClass cls);
// True when cls is ancestor or one of its descendants (nil gives false).
RTL_API bool System_TObject_InheritsFrom(System::TClass cls, System::TClass ancestor);
// Code of the most derived published method of that name (ASCII letter case
// ignored), or nil.
RTL_API void* System_TObject_MethodAddress(System::TClass cls, const char* name);

// ---- Memory (process heap; any module may release what another got) -----
// A block of size bytes (zero-filled); raises EOutOfMemory when there is none.
RTL_API void* System_GetMem(size_t size);
// Releases a block from GetMem; nil does nothing.
RTL_API void System_FreeMem(void* p);
}

namespace System {

// 44 bytes before every class reference.
struct TClassHeader {
    const unsigned char* ClassName;        // -44: length byte, then the characters (zero-terminated too)
    unsigned InstanceSize;                 // -40
    const TClass* Parent;                  // -36: variable holding the parent's class reference; nil for TObject
    const TPublishedMethods* Methods;      // -32
    void* Reserved[6];                     // -28 .. -8
    void (REG *Destroy)(TObject* obj);     // -4
};
static_assert(sizeof(TClassHeader) == 44, "the class header is 44 bytes");
static_assert(offsetof(TClassHeader, ClassName) == 0 && offsetof(TClassHeader, Parent) == 8,
              "name at -44, parent at -36");

inline const TClassHeader* Header(TClass cls) { return reinterpret_cast<const TClassHeader*>(cls) - 1; }

struct TObject {
    TClass ClassType;                      // first word of every object
    TObject() {}                           // leaves ClassType alone: Create sets it
    template <class T> struct TSlots {};   // TObject has no slots of its own (Destroy is in the header)
    using Parent = void;
    static TClass Class() { return System_TObject; }
    static const TClass* ClassVar() { return &System_TObject; }
    std::string ClassName() const { return System_TObject_ClassName(ClassType); }
};

// The class record that ORQ_IMPLEMENT_CLASS builds: header, then the slots.
template <class T> struct TClassRecord {
    TClassHeader Header;
    typename T::template TSlots<T> Slots;
};

// A class name as a length-prefixed text (and zero-terminated), made from the
// qualified name of the class: the part after the last "::".
template <unsigned N> struct TShortName {
    unsigned char Length;
    char Text[N];
    constexpr TShortName(const char (&name)[N]) : Length(0), Text{} {
        unsigned start = 0;
        for (unsigned i = 0; i + 1 < N; ++i)
            if (name[i] == ':') start = i + 1;
        for (unsigned i = start; i + 1 < N; ++i) Text[Length++] = name[i];
    }
};

template <class T> void REG DestroyInstance(TObject* obj) { static_cast<T*>(obj)->~T(); }

// A new object of class T: GetMem (raises EOutOfMemory), T's constructor, class reference.
template <class T, class... A> T* Create(A&&... args) {
    T* obj = new (System_GetMem(sizeof(T))) T(std::forward<A>(args)...);
    obj->ClassType = T::Class();
    return obj;
}
inline void Free(TObject* obj) { System_TObject_Free(obj); }

// obj is of class T or a descendant (nil gives false).
template <class T> bool Is(const TObject* obj) {
    return obj && System_TObject_InheritsFrom(obj->ClassType, T::Class());
}
// obj as T when it is one, else nil.
template <class T> T* As(TObject* obj) { return Is<T>(obj) ? static_cast<T*>(obj) : nullptr; }

// The slots of obj's class, seen as those of T (descendants only add slots after them).
template <class T> const typename T::template TSlots<T>& Slots(const T* obj) {
    return *reinterpret_cast<const typename T::template TSlots<T>*>(obj->ClassType);
}

}  // namespace System

// Declares the class variable of a class (API: the owning module's data export macro).
#define ORQ_CLASS_VAR(API, Var) extern "C" API System::TClass Var

// Inside the struct: names the class, its parent and its class variable.
#define ORQ_CLASS(T, ParentT, Var)                                  \
    using Parent = ParentT;                                         \
    static System::TClass Class() { return Var; }                   \
    static const System::TClass* ClassVar() { return &Var; }

// In one .cpp of the owning module, at global scope (T qualified; the class
// name is its last part). Methods: a const System::TPublishedMethods* or nullptr.
#define ORQ_IMPLEMENT_CLASS_METHODS(T, Var, Methods)                                                  \
    static_assert(std::is_base_of<T::Parent, T>::value, #T ": Parent must be its direct base");     \
    static_assert(!std::is_polymorphic<T>::value, #T ": no C++ virtuals (the class reference is the first word)"); \
    static_assert(offsetof(System::TClassRecord<T>, Slots) == sizeof(System::TClassHeader), #T ": slots follow the header"); \
    static_assert(std::is_empty<T::TSlots<T>>::value || sizeof(T::TSlots<T>) % 4 == 0, #T ": slots are 32-bit"); \
    static constexpr System::TShortName<sizeof(#T)> Var##_Name{#T};                                  \
    static System::TClassRecord<T> Var##_Record = {                                                  \
        {&Var##_Name.Length, sizeof(T), T::Parent::ClassVar(), Methods, {}, &System::DestroyInstance<T>}, {}}; \
    System::TClass Var = &Var##_Record.Slots
#define ORQ_IMPLEMENT_CLASS(T, Var) ORQ_IMPLEMENT_CLASS_METHODS(T, Var, nullptr)

// ---- Raising and guarding -------------------------------------------------
// A raise is the system exception 0x0EEDFADE, non-continuable, parameter 0
// the raise address, parameter 1 the object. Other system exceptions are
// turned into objects by System_ExceptObjProc when a guard catches them.
//
// What runs when, for an exception raised in the body of TryExcept:
//   1. the system searches the frames from the innermost outward; finally
//      parts do nothing in this search, the innermost TryExcept takes it;
//   2. RtlUnwind: the finally parts between the raise and that TryExcept run,
//      innermost first (the exception is not yet on the raise list then);
//   3. the frames are left and the handler runs in TryExcept's own frame,
//      with the exception on the raise list (System_RaiseList);
//   4. the handler returns: DoneExcept removes the raise frame and frees the
//      object (System_Reraise or System_AcquireExceptionObject avoid that).
//   A new exception raised by the handler ends the old one on its way out
//   (the old object is freed, its raise frame removed).
#define SYSTEM_EXCEPTION_CODE 0x0EEDFADE

namespace System {
// One entry of the thread's raise list, innermost first.
struct TRaiseFrame {
    TRaiseFrame* Next;
    void* ExceptAddr;
    TObject* ExceptObject;
    EXCEPTION_RECORD* ExceptionRecord;   // valid while the frame is on the list
};
// A system exception registration record (the thread's chain at fs:[0]).
struct TExceptionRegistration {
    TExceptionRegistration* Next;
    void* Handler;
};
typedef void (*TGuardedProc)(void* context);
typedef void (*TExceptProc)(void* context, TObject* exceptObject);
}  // namespace System

extern "C" {
// Raises obj; the raise address is the return address of this call. Does not return.
RTL_API __attribute__((noreturn)) void System_Raise(System::TObject* obj);
// Raises obj with the given raise address.
RTL_API __attribute__((noreturn)) void System_RaiseAt(System::TObject* obj, void* address);
// Raises the innermost exception of the raise list again (same object and
// address); outside an except part it does nothing.
RTL_API void System_Reraise();
// Runs body(context); when it raises (also a system exception that
// ExceptObjProc turns into an object), runs handler(handlerContext, object)
// as described above and returns true; false when the body did not raise.
RTL_API bool System_TryExcept(System::TGuardedProc body, void* context, System::TExceptProc handler,
                              void* handlerContext);
// Runs body(context), then finally(finallyContext), also when the body raises
// (then during the unwind, and the exception goes on).
RTL_API void System_TryFinally(System::TGuardedProc body, void* context, System::TGuardedProc finally,
                               void* finallyContext);
// Ends the innermost except part: removes its raise frame and frees its
// object with TObject.Free (EAX the object, EDX the raise frame).
RTL_API void System_DoneExcept();
// The calling thread's innermost raise frame, nil when it is not handling one.
RTL_API System::TRaiseFrame* System_RaiseList();
// The innermost exception object, nil outside an except part.
RTL_API System::TObject* System_ExceptObject();
// Takes the innermost exception object out of the raise list's ownership:
// the caller frees it. Nil outside an except part.
RTL_API System::TObject* System_AcquireExceptionObject();

// Turns a system exception record into an exception object (nil: not caught).
// Register convention: the record in EAX. Set by Sysutils to its mapping.
RTL_DATA extern System::TObject* (REG *System_ExceptObjProc)(EXCEPTION_RECORD* record);
// TLS index of the raise list (TlsGetValue gives the innermost TRaiseFrame).
RTL_DATA extern DWORD System_RaiseListTlsIndex;
}

namespace System {
namespace Internal {
template <class F> __attribute__((noinline)) void CallGuarded(void* f) { (*static_cast<F*>(f))(); }
template <class F> __attribute__((noinline)) void CallHandler(void* f, TObject* e) { (*static_cast<F*>(f))(e); }
}  // namespace Internal

[[noreturn]] inline void Raise(TObject* obj) { System_Raise(obj); }
// TryExcept([&]{ body }, [&](System::TObject* e){ handler }): true when the body raised.
template <class Body, class Handler> bool TryExcept(Body&& body, Handler&& handler) {
    using B = std::remove_reference_t<Body>;
    using H = std::remove_reference_t<Handler>;
    return System_TryExcept(&Internal::CallGuarded<B>, (void*)&body, &Internal::CallHandler<H>, (void*)&handler);
}
// TryFinally([&]{ body }, [&]{ finally part }).
template <class Body, class Finally> void TryFinally(Body&& body, Finally&& fin) {
    using B = std::remove_reference_t<Body>;
    using F = std::remove_reference_t<Finally>;
    System_TryFinally(&Internal::CallGuarded<B>, (void*)&body, &Internal::CallGuarded<F>, (void*)&fin);
}
}  // namespace System

// ---- Units, start-up and halt --------------------------------------------
extern "C" {
// One unit of a unit table: its initialisation and finalisation (either may be null).
struct TUnitEntry { void (*Init)(); void (*Final)(); };
struct TUnitTable { int Count; const TUnitEntry* Units; };

// Installs the top-level exception handler for the main thread in topLevel
// (a record in the main block's frame: it must live until the process ends)
// and runs the table's initialisations in table order. An exception escaping
// one of them finalises the units initialised so far (not the failing one)
// and goes on to the top-level handler: run-time error 217 (216 for an
// access violation). Register convention: EAX table, EDX topLevel.
RTL_API void REG System_StartExe(const TUnitTable* table, System::TExceptionRegistration* topLevel);
// Normal or error halt: when ErrorAddr is set, writes "Runtime error N at
// XXXXXXXX" (console: standard output; window program: a message box);
// then finalises the initialised units in reverse order and ends the process
// with exitCode. Register convention: EAX exitCode.
RTL_API __attribute__((noreturn)) void REG System_Halt0(int exitCode);
// Run-time error code at the caller's address: sets ErrorAddr, then Halt0(code).
RTL_API __attribute__((noreturn)) void System_RunError(int code);
// Writes a zero-terminated text to standard output; false when that failed.
// Never raises (Halt0 uses it). Register convention: the text in EAX.
RTL_API bool REG System_Write0CString(const char* text);
// Writes text to standard output; raises EInOutError when writing fails.
RTL_API void System_WriteText(const std::string& text);
// A package's own units (what its "Initialize" and "Finalize" exports run).
struct TPackageUnits { const TUnitTable* Table; int Initialised; };
// Runs the initialisations in table order. When one raises, the units
// initialised so far (not the failing one) are finalised and the exception goes on.
RTL_API void System_InitPackageUnits(TPackageUnits* units);
// Runs the finalisations of the initialised units, last first; when one
// raises, the rest are still finalised and the first exception goes on.
RTL_API void System_FinalPackageUnits(TPackageUnits* units);
// Units of System itself (its entry in the executable's unit table).
RTL_API void System_Initialization();
RTL_API void System_Finalization();

RTL_DATA extern void* System_ErrorAddr;       // address of the run-time error Halt0 reports
RTL_DATA extern int System_ExitCode;
RTL_DATA extern DWORD System_MainThreadID;
RTL_DATA extern bool System_IsConsole;        // the executable's PE subsystem is the console one
RTL_DATA extern bool System_IsMultiThread;    // set by BeginThread
RTL_DATA extern HINSTANCE System_HInstance;   // module handle of _rtl.bpl

// ---- Resource strings ------------------------------------------------------
// A string resource: the module that holds it and its identifier.
struct TResStringRec { HINSTANCE* Module; unsigned Identifier; };
// The text of a string resource (code page 1252), empty when it is missing.
RTL_API std::string System_LoadResString(const TResStringRec* rec);

// ---- Threads -------------------------------------------------------------
typedef int (REG *TThreadFunc)(void* parameter);
// CreateThread with a start routine that installs the top-level handler,
// releases the {func, parameter} block and calls func(parameter); its result
// is the thread's exit code. Returns the thread handle, 0 on failure (then
// GetLastError tells why). Sets IsMultiThread.
RTL_API HANDLE System_BeginThread(SECURITY_ATTRIBUTES* security, unsigned stackSize, TThreadFunc func,
                                  void* parameter, unsigned creationFlags, DWORD* threadId);
}
