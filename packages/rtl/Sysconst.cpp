// Unit Sysconst: the resource strings of the run-time library (the texts are
// in Sysconst.rc) and System.LoadResString.
#include "Sysconst.h"

#define SYSCONST(Name, Id) const TResStringRec Sysconst_##Name = {&System_HInstance, Id}
SYSCONST(SAccessViolation, SYSCONST_SACCESSVIOLATION);
SYSCONST(SModuleAccessViolation, SYSCONST_SMODULEACCESSVIOLATION);
SYSCONST(SReadAccess, SYSCONST_SREADACCESS);
SYSCONST(SWriteAccess, SYSCONST_SWRITEACCESS);
SYSCONST(SRangeError, SYSCONST_SRANGEERROR);
SYSCONST(SUnderflow, SYSCONST_SUNDERFLOW);
SYSCONST(SZeroDivide, SYSCONST_SZERODIVIDE);
SYSCONST(SInvalidOp, SYSCONST_SINVALIDOP);
SYSCONST(SOverflow, SYSCONST_SOVERFLOW);
SYSCONST(SDivByZero, SYSCONST_SDIVBYZERO);
SYSCONST(SIntOverflow, SYSCONST_SINTOVERFLOW);
SYSCONST(SPrivilege, SYSCONST_SPRIVILEGE);
SYSCONST(SStackOverflow, SYSCONST_SSTACKOVERFLOW);
SYSCONST(SControlC, SYSCONST_SCONTROLC);
SYSCONST(SExternalException, SYSCONST_SEXTERNALEXCEPTION);
SYSCONST(SOutOfMemory, SYSCONST_SOUTOFMEMORY);
SYSCONST(SInOutError, SYSCONST_SINOUTERROR);
SYSCONST(SOperationAborted, SYSCONST_SOPERATIONABORTED);
SYSCONST(SExceptionMessage, SYSCONST_SEXCEPTIONMESSAGE);
SYSCONST(SCannotLoadPackage, SYSCONST_SCANNOTLOADPACKAGE);
SYSCONST(SAbstractError, SYSCONST_SABSTRACTERROR);
SYSCONST(SThreadCreateError, SYSCONST_STHREADCREATEERROR);

std::string System_LoadResString(const TResStringRec* rec) {
    if (!rec || !rec->Module) return std::string();
    // A string table entry is read in place: LoadStringW with length 0
    // gives a pointer to the resource's UTF-16 text, converted back to 1252.
    const wchar_t* text = nullptr;
    int length = LoadStringW(*rec->Module, rec->Identifier, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return std::string();
    std::string result(length, '\0');
    int n = WideCharToMultiByte(1252, 0, text, length, &result[0], length, nullptr, nullptr);
    result.resize(n > 0 ? n : 0);
    return result;
}
