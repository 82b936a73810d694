// The run-time interception hooks: the routines of the run-time library
// (_rtl.bpl) and the class library (_vcl.bpl) that meet exceptions are
// redirected to the hooks below, which hand each exception to
// DispatchException. The redirections are code patches of the patch journal
// (install/Patching.h); RestorePatches undoes them at removal.
//
// Which routines are redirected is held in the hook slots
// (CrashReportSettings.hooks): module-relative as built, absolute after
// InstallRuntimeHooks, which completes the missing ones from the exports and
// the code of the run-time packages when the crash reporter lives in the
// executable.
#pragma once
#include <windows.h>
#include <string>

#include "System.h"
#include "settings/CrashReportSettings.h"

// ---- Installation -------------------------------------------------------------

// Relocates the hook slots, completes them (CompleteHookSlots), stores
// exceptObjProcRef, patches the routines in their fixed order, sets
// webExtensionMode and redirects the calls. Installation step; never raises.
void InstallRuntimeHooks();

// Fills missing slots of `slots` (already absolute) from the exports of
// "_rtl.bpl" and "_vcl.bpl" and by walking StartExe, when `isExecutable` (the
// crash reporter is the process's executable) and one of topLevelHandler,
// formsHandleException, clxHandleException is 0. When sysShowException
// already begins with a jump (0xE9: another crash reporter of the process has
// redirected the run-time library), clears it and looks up nothing more.
// Returns the executable flag as it stands afterwards.
bool CompleteHookSlots(THookSlots& slots, bool isExecutable);

// The address of the run-time library's System.ExceptObjProc variable, read
// by HookTopLevelHandler each time it runs. Nil before installation.
extern System::TObject* (REG **exceptObjProcRef)(EXCEPTION_RECORD*);

// The report of the calling thread in web-extension mode (HookWebException
// passes it as ReportOut).
extern thread_local std::string WebResultText;

// True while the main thread unwinds to the top-level handler: the unit
// finalisation that the unwind reaches is skipped, so that the crash reporter
// (and every other unit) stays alive until the problem is reported.
extern volatile bool MainThreadUnwinding;

// ---- The hooks (the redirected routines reach these) ---------------------------
// Register convention where the replaced routine has it; the hooks never raise.

void REG HookHandleException(System::TObject* application, System::TObject* sender);
void REG HookShowException(System::TObject* application, System::TObject* exception);
void REG HookSysShowException(System::TObject* exceptObject, void* exceptAddr);
void REG HookCgiException(void*, void*, void*);
void REG HookWebException(void*, void*, void*);
// Write0CString of this library takes the text alone and returns a bool.
bool REG HookRuntimeErrorText(const char* text);
int WINAPI HookRuntimeErrorBox(HWND owner, const char* text, const char* caption, UINT style);
void REG HookInitializePackage(HMODULE module);
void HookUnitFinalization();
EXCEPTION_DISPOSITION __cdecl HookTopLevelHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                  void* dispatcher);
// Called by DoneExceptStub with the registers of TObject.Free's call in
// System.DoneExcept: the object in EAX, the raise frame in EDX.
extern "C" void REG HookDoneExcept(System::TObject* obj, System::TRaiseFrame* frame);
// A code piece, not a C++ function: keeps every register and the flags,
// calls HookDoneExcept, then TObject.Free with the object in EAX.
extern "C" void DoneExceptStub();

// ---- Reporting (used by the top-level hook and the last-chance filter) ---------

// What the top-level hook does with an exception that reached it, frame being
// the registration it unwinds to (not including it): the finally parts of the
// frames in between run, then the exception is reported with its object
// (ReportUnhandled, which ends the thread) or, without one, as a system
// exception (ReportSystemException, which returns).
void ReportAtTopLevel(EXCEPTION_RECORD* record, void* frame);
// The system exception that ReportSystemException last reported on the
// calling thread (nil before).
extern thread_local const EXCEPTION_RECORD* ReportedSystemException;

// Reports an exception that nobody caught and ends the calling thread: the
// main thread ends the process like CloseProgram (exit code 1), any other
// thread leaves the registry and exits with 0xFFFFFFFF.
[[noreturn]] void ReportUnhandled(System::TObject* obj, void* addr, DWORD esp);
// Reports a system exception for which the run-time library has no object,
// with a ZovUravadedo carrying SystemExceptionMessage; CanContinue false.
void ReportSystemException(EXCEPTION_RECORD* record);
// The run-time library's message for a system exception code (Sysconst), the
// access-violation text for 0xC0000005; SExternalException gets the code
// in place of its "%x".
std::string SystemExceptionMessage(const EXCEPTION_RECORD* record);
// The access-violation text: SModuleAccessViolation with the module's file
// name when the faulting address lies in a module, else SAccessViolation;
// the addresses as IntToHexEx renders them ("$4012A0").
std::string FormatAccessViolation(const EXCEPTION_RECORD* record);
// Replaces the first `placeholder` (two characters) in text by value; when
// there is none, value goes to the start.
void ReplaceFirstPlaceholder(const char* placeholder, const std::string& value, std::string& text);
