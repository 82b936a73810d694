// Start-up and halt of unit System: StartExe, the unit initialisation and
// finalisation routines, Halt0 and DoneExcept.
//
// Written in assembly because their code shape is relied on by the crash
// reporter, which finds these routines and the calls inside them by walking
// their instructions from the entry until the first return:
//   StartExe: the first instruction with a 4-byte relative target calls
//     SetExceptionHandler, which begins with mov dword ptr [eax+4], imm32
//     (the top-level handler into the registration record); the second calls
//     InitUnits;
//   InitUnits: its first direct call calls FinalUnits; FinalUnits' first
//     direct call calls FinalUnits itself;
//   Halt0: a direct call of Write0CString, a call of MessageBoxA through this
//     package's import stub and a direct call of FinalUnits, before its return;
//   DoneExcept: a direct call of TObject.Free with the object in EAX and the
//     raise frame in EDX.
// So InitUnits and FinalUnits begin with their exception handler (the code
// that finalises after a failure) and jump over it to their body.
#include "Internal.h"

extern "C" {
const TUnitTable* UnitTable;   // the executable's unit table (set by InitUnits)
int InitCount;                 // units of it initialised so far
extern const char RunErrorCaption[] = "Erro";   // caption of the run-time error box
void* System_ErrorAddr;
int System_ExitCode;
}

__asm__(R"(
    .intel_syntax noprefix
    .text

# void REG System_StartExe(const TUnitTable* table /*EAX*/, TExceptionRegistration* topLevel /*EDX*/)
    .globl _System_StartExe
    .def _System_StartExe; .scl 2; .type 32; .endef
_System_StartExe:
    push ebp
    mov ebp, esp
    push ebx
    mov ebx, eax
    mov eax, edx
    call _SetExceptionHandler
    mov eax, ebx
    call _InitUnits
    pop ebx
    pop ebp
    ret

# EAX: a registration record in the caller's frame; puts it on the chain
# with the top-level handler and notes the main thread.
    .globl _SetExceptionHandler
    .def _SetExceptionHandler; .scl 2; .type 32; .endef
_SetExceptionHandler:
    mov dword ptr [eax+4], offset _System_TopLevelHandler
    mov edx, dword ptr fs:[0]
    mov dword ptr [eax], edx
    mov dword ptr fs:[0], eax
    jmp _RtlNoteMainThread

# EAX: the unit table. Runs the initialisations in table order; InitCount
# counts those that returned. An exception leaving one of them finalises the
# units initialised so far on its way out (the failing one is not).
    .globl _InitUnits
    .def _InitUnits; .scl 2; .type 32; .endef
_InitUnits:
    jmp 1f
InitUnitsHandler:
    mov eax, dword ptr [esp+4]
    test dword ptr [eax+4], 6
    jz 2f
    call _FinalUnits
2:  mov eax, 1
    ret
1:  push ebp
    mov ebp, esp
    push ebx
    push esi
    push offset InitUnitsHandler
    push dword ptr fs:[0]
    mov dword ptr fs:[0], esp
    mov dword ptr [_UnitTable], eax
    mov dword ptr [_InitCount], 0
    xor ebx, ebx
3:  mov esi, dword ptr [_UnitTable]
    cmp ebx, dword ptr [esi]
    jge 4f
    mov esi, dword ptr [esi+4]
    mov eax, dword ptr [esi+ebx*8]
    test eax, eax
    jz 5f
    call eax
5:  inc ebx
    mov dword ptr [_InitCount], ebx
    jmp 3b
4:  pop dword ptr fs:[0]
    add esp, 4
    pop esi
    pop ebx
    pop ebp
    ret

# Runs the finalisations of the initialised units, last first. When one
# raises, the handler goes on with the remaining units (FinalUnits again)
# while the exception passes.
    .globl _FinalUnits
    .def _FinalUnits; .scl 2; .type 32; .endef
_FinalUnits:
    jmp 1f
FinalUnitsHandler:
    mov eax, dword ptr [esp+4]
    test dword ptr [eax+4], 6
    jz 2f
    call _FinalUnits
2:  mov eax, 1
    ret
1:  push ebp
    mov ebp, esp
    push ebx
    push offset FinalUnitsHandler
    push dword ptr fs:[0]
    mov dword ptr fs:[0], esp
3:  mov ebx, dword ptr [_InitCount]
    test ebx, ebx
    jle 4f
    dec ebx
    mov dword ptr [_InitCount], ebx
    mov eax, dword ptr [_UnitTable]
    mov eax, dword ptr [eax+4]
    mov eax, dword ptr [eax+ebx*8+4]
    test eax, eax
    jz 3b
    call eax
    jmp 3b
4:  pop dword ptr fs:[0]
    add esp, 4
    pop ebx
    pop ebp
    ret

# void REG System_Halt0(int exitCode /*EAX*/)
    .globl _System_Halt0
    .def _System_Halt0; .scl 2; .type 32; .endef
_System_Halt0:
    push ebp
    mov ebp, esp
    mov dword ptr [_System_ExitCode], eax
    cmp dword ptr [_System_ErrorAddr], 0
    je 2f
    call _RtlRunErrorText
    cmp byte ptr [_System_IsConsole], 0
    je 1f
    call _System_Write0CString
    jmp 2f
1:  push 0x10
    push offset _RunErrorCaption
    push eax
    push 0
    call _MessageBoxA@16
2:  call _FinalUnits
    push dword ptr [_System_ExitCode]
    call _ExitProcess@4
    pop ebp
    ret

# void System_DoneExcept(): ends the innermost except part.
    .globl _System_DoneExcept
    .def _System_DoneExcept; .scl 2; .type 32; .endef
_System_DoneExcept:
    call _RtlPopRaiseFrame
    test eax, eax
    jz 1f
    mov edx, eax
    mov eax, dword ptr [edx+8]
    call _System_TObject_Free
1:  ret

    .att_syntax prefix

# Exports: the readable names of the routines above, and the names by
# which the crash reporter looks routines up.
    .section .drectve
    .ascii " -export:System_StartExe -export:System_Halt0 -export:System_DoneExcept"
    .ascii " -export:\"@System@@StartExe$qqrv\"=System_StartExe"
    .ascii " -export:\"@System@@Halt0$qqrv\"=System_Halt0"
    .ascii " -export:\"@System@@Write0CString$qqrv\"=System_Write0CString"
    .ascii " -export:\"@System@@DoneExcept$qqrv\"=System_DoneExcept"
    .ascii " -export:\"@Sysutils@ShowException$qqrp14System@TObjectpv\"=Sysutils_ShowException"
    .ascii " -export:\"@Sysutils@LoadPackage$qqrx17System@AnsiString\"=Sysutils_LoadPackage"
    .ascii " -export:\"@Sysutils@InitializePackage$qqrui\"=Sysutils_InitializePackage"
    .text
)");
