// Unit Sysconst of package _rtl.bpl: the run-time library's resource strings
// (Portuguese, code page 1252), kept as a string table in _rtl.bpl and read
// with System_LoadResString(&Sysconst_SDivByZero) or Sysconst::Load.
#pragma once

// String identifiers in the string table of _rtl.bpl (Sysconst.rc).
#define SYSCONST_SACCESSVIOLATION 65000
#define SYSCONST_SMODULEACCESSVIOLATION 65001
#define SYSCONST_SREADACCESS 65002
#define SYSCONST_SWRITEACCESS 65003
#define SYSCONST_SRANGEERROR 65004
#define SYSCONST_SUNDERFLOW 65005
#define SYSCONST_SZERODIVIDE 65006
#define SYSCONST_SINVALIDOP 65007
#define SYSCONST_SOVERFLOW 65008
#define SYSCONST_SDIVBYZERO 65009
#define SYSCONST_SINTOVERFLOW 65010
#define SYSCONST_SPRIVILEGE 65011
#define SYSCONST_SSTACKOVERFLOW 65012
#define SYSCONST_SCONTROLC 65013
#define SYSCONST_SEXTERNALEXCEPTION 65014
#define SYSCONST_SOUTOFMEMORY 65015
#define SYSCONST_SINOUTERROR 65016
#define SYSCONST_SOPERATIONABORTED 65017
#define SYSCONST_SEXCEPTIONMESSAGE 65018
#define SYSCONST_SCANNOTLOADPACKAGE 65019
#define SYSCONST_SABSTRACTERROR 65020
#define SYSCONST_STHREADCREATEERROR 65021

#ifndef RC_INVOKED
#include "System.h"
extern "C" {
// "Viola\xe7\xe3o de acesso no endere\xe7o %p. %s do endere\xe7o %p" and the module
// form "... no m\xf3dulo '%s'. %s ..."; the placeholders are replaced in the
// order module (%s), address (%p), read or write (%s), accessed address (%p).
RTL_DATA extern const TResStringRec Sysconst_SAccessViolation;
RTL_DATA extern const TResStringRec Sysconst_SModuleAccessViolation;
RTL_DATA extern const TResStringRec Sysconst_SReadAccess;
RTL_DATA extern const TResStringRec Sysconst_SWriteAccess;
RTL_DATA extern const TResStringRec Sysconst_SRangeError;
RTL_DATA extern const TResStringRec Sysconst_SUnderflow;
RTL_DATA extern const TResStringRec Sysconst_SZeroDivide;
RTL_DATA extern const TResStringRec Sysconst_SInvalidOp;
RTL_DATA extern const TResStringRec Sysconst_SOverflow;
RTL_DATA extern const TResStringRec Sysconst_SDivByZero;
RTL_DATA extern const TResStringRec Sysconst_SIntOverflow;
RTL_DATA extern const TResStringRec Sysconst_SPrivilege;
RTL_DATA extern const TResStringRec Sysconst_SStackOverflow;
RTL_DATA extern const TResStringRec Sysconst_SControlC;
RTL_DATA extern const TResStringRec Sysconst_SExternalException;   // "%x": the exception code
RTL_DATA extern const TResStringRec Sysconst_SOutOfMemory;
RTL_DATA extern const TResStringRec Sysconst_SInOutError;          // "%d": the system error code
RTL_DATA extern const TResStringRec Sysconst_SOperationAborted;
RTL_DATA extern const TResStringRec Sysconst_SExceptionMessage;    // "%s" class, "%s" module, "%p" address, "%s" message
RTL_DATA extern const TResStringRec Sysconst_SCannotLoadPackage;   // "%s" package name
RTL_DATA extern const TResStringRec Sysconst_SAbstractError;
RTL_DATA extern const TResStringRec Sysconst_SThreadCreateError;   // "%s" system message
}
namespace Sysconst {
inline std::string Load(const TResStringRec& rec) { return System_LoadResString(&rec); }
}
#endif
