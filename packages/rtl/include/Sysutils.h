// Unit Sysutils of package _rtl.bpl: the exception classes, the mapping of
// system exceptions to them, ShowException and run-time packages.
//
// Exception layout (read by modules that did not create the object):
//   +0 class reference, +4 Message (std::string, code page 1252).
//   EExternal adds at +28 ExceptionRecord: the object's own copy of the
//   system exception record (released with the object).
#pragma once
#include "System.h"

namespace Sysutils {
struct Exception;
struct EExternal;
}

// Class variables (data exports of _rtl.bpl).
ORQ_CLASS_VAR(RTL_DATA, Sysutils_Exception);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EAbort);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EOutOfMemory);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EInOutError);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EPackageError);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EExternal);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EExternalException);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EAccessViolation);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EIntError);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EDivByZero);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_ERangeError);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EIntOverflow);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EMathError);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EZeroDivide);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EInvalidOp);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EOverflow);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EUnderflow);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EStackOverflow);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EPrivilege);
ORQ_CLASS_VAR(RTL_DATA, Sysutils_EControlC);

extern "C" {
// Frees an EExternal's copy of the system record (its destructor's work).
RTL_API void Sysutils_EExternal_Destroying(Sysutils::EExternal* obj);
}

namespace Sysutils {

struct Exception : System::TObject {
    ORQ_CLASS(Exception, System::TObject, Sysutils_Exception);
    std::string Message;
    explicit Exception(std::string message = std::string()) : Message(std::move(message)) {}
};
// Silent exception: the handlers of the class library and the crash reporter drop it.
struct EAbort : Exception { ORQ_CLASS(EAbort, Exception, Sysutils_EAbort); using Exception::Exception; };
struct EOutOfMemory : Exception { ORQ_CLASS(EOutOfMemory, Exception, Sysutils_EOutOfMemory); using Exception::Exception; };
struct EInOutError : Exception {
    ORQ_CLASS(EInOutError, Exception, Sysutils_EInOutError);
    DWORD ErrorCode = 0;
    EInOutError(std::string message, DWORD code) : Exception(std::move(message)), ErrorCode(code) {}
};
struct EPackageError : Exception { ORQ_CLASS(EPackageError, Exception, Sysutils_EPackageError); using Exception::Exception; };

// A system exception; ExceptionRecord is the object's own copy (or nil).
struct EExternal : Exception {
    ORQ_CLASS(EExternal, Exception, Sysutils_EExternal);
    EXCEPTION_RECORD* ExceptionRecord = nullptr;
    using Exception::Exception;
    ~EExternal() { Sysutils_EExternal_Destroying(this); }
};
#define SYSUTILS_EXTERNAL(Name, ParentT)                                                    \
    struct Name : ParentT { ORQ_CLASS(Name, ParentT, Sysutils_##Name); using ParentT::ParentT; }
SYSUTILS_EXTERNAL(EExternalException, EExternal);
SYSUTILS_EXTERNAL(EAccessViolation, EExternal);
SYSUTILS_EXTERNAL(EIntError, EExternal);
SYSUTILS_EXTERNAL(EDivByZero, EIntError);
SYSUTILS_EXTERNAL(ERangeError, EIntError);
SYSUTILS_EXTERNAL(EIntOverflow, EIntError);
SYSUTILS_EXTERNAL(EMathError, EExternal);
SYSUTILS_EXTERNAL(EZeroDivide, EMathError);
SYSUTILS_EXTERNAL(EInvalidOp, EMathError);
SYSUTILS_EXTERNAL(EOverflow, EMathError);
SYSUTILS_EXTERNAL(EUnderflow, EMathError);
SYSUTILS_EXTERNAL(EStackOverflow, EExternal);
SYSUTILS_EXTERNAL(EPrivilege, EExternal);
SYSUTILS_EXTERNAL(EControlC, EExternal);
#undef SYSUTILS_EXTERNAL

// Raises a new exception of class E made from the arguments.
template <class E, class... A> [[noreturn]] void RaiseNew(A&&... args) {
    System::Raise(System::Create<E>(std::forward<A>(args)...));
}

}  // namespace Sysutils

extern "C" {
// The default System_ExceptObjProc: a new object of the class that matches the
// record's code, with its Sysconst message (access violation: the text with
// address, module, read or write, accessed address); other codes give an
// EExternalException ("Exce\xe7\xe3o externa %x" with the code). Nil when
// the making itself fails: something raised inside it (a fault inside a heap
// that the failing code overwrote, memory exhausted), or the calling thread
// is already making one (a fault raised by that making). Allocates from
// the process heap and msvcrt's; never raises.
RTL_API System::TObject* REG Sysutils_GetExceptionObject(EXCEPTION_RECORD* record);
// Where the calling thread's last making of an exception object failed: the
// address of what was raised inside it; nil when that making succeeded (or
// none was made). Allocates nothing.
RTL_API void* Sysutils_ExceptionObjectFault();
// The access-violation message for a record with code 0xC0000005.
RTL_API std::string Sysutils_FormatAccessViolation(const EXCEPTION_RECORD* record);
// Text of an exception object as ShowException shows it: "Exce\xe7\xe3o <class> no
// m\xf3dulo <module> em <address>.\r\n<message>."
RTL_API std::string Sysutils_ExceptionErrorMessage(System::TObject* obj, void* address);
// Shows the exception: on the console on standard output, otherwise in a
// message box. Never raises. Register convention: EAX obj, EDX address.
RTL_API void REG Sysutils_ShowException(System::TObject* obj, void* address);
// Loads a run-time package: LoadLibrary, then InitializePackage. Raises
// EPackageError when it cannot be loaded; when its initialisation raises,
// the package is finalised and unloaded and the exception goes on.
// Register convention: EAX the name.
RTL_API HMODULE REG Sysutils_LoadPackage(const std::string& name);
// Runs the package's unit initialisations: its export "Initialize" (a plain
// void routine), when it has one. Register convention: EAX the module.
RTL_API void REG Sysutils_InitializePackage(HMODULE module);
// Runs the package's export "Finalize" (when present).
RTL_API void REG Sysutils_FinalizePackage(HMODULE module);
// FinalizePackage, then FreeLibrary.
RTL_API void REG Sysutils_UnloadPackage(HMODULE module);
// False while a loaded package's last InitializePackage did not come to its
// end (its initialisation raised, and a handler took the exception so that
// LoadPackage returned the module all the same); true otherwise. Never raises.
RTL_API bool Sysutils_PackageInitialized(HMODULE module);
}
