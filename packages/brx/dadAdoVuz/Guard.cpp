// The guard routine: an exception registration record on the stack whose
// handler resumes at a recovery point inside the routine, restoring the
// stack and frame pointers saved in the record.
#include "Guard.h"

#include <windows.h>
#include <stdint.h>

extern "C" int dadAdoVuz_GuardedCall(void (*body)(void*), void* context);

// Called by the handler for every fault it ends. Touching a guard page
// clears its guard before the fault is raised; on another thread's stack that
// guard is what grows the stack, so it is put back. (A thread's own guard
// page never gets here: the system grows that stack without raising.) The
// owner could touch the page in the short time between the fault and this and
// find no guard; that window is accepted, as a check before every read costs
// a system call per instruction decoded.
extern "C" void dadAdoVuz_RestoreGuard(const EXCEPTION_RECORD* r) {
    if (r->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || r->NumberParameters < 2) return;
    void* page = reinterpret_cast<void*>(r->ExceptionInformation[1] & ~(ULONG_PTR)0xFFF);
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(page, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD)) return;
    DWORD old;
    VirtualProtect(page, 1, mbi.Protect | PAGE_GUARD, &old);
}

// Record layout on the stack: [next][handler][saved ebp][recovery point].
// The handler resumes at the recovery point with esp at the record and the
// saved ebp, so each guarded routine names its own way out. GuardedCall and
// GuardedDecode keep the caller's ebx/esi/edi above the record (the body may
// leave them changed when it faults); the quick read uses eax, ecx and edx
// only.
// CONTEXT offsets: Ebp 0xB4, Eip 0xB8, Esp 0xC4.
asm(R"(
    .intel_syntax noprefix
    .text

    # The record of a routine that keeps ebx, esi and edi: entered with the
    # recovery point named, left with the caller's registers back.
    .macro GUARD_ENTER recover
    push ebp
    mov ebp, esp
    push ebx
    push esi
    push edi
    push OFFSET \recover
    push ebp
    push OFFSET _dadAdoVuz_GuardHandler
    push DWORD PTR fs:[0]
    mov DWORD PTR fs:[0], esp
    .endm
    .macro GUARD_LEAVE
    mov ecx, DWORD PTR [esp]
    mov DWORD PTR fs:[0], ecx
    add esp, 16
    pop edi
    pop esi
    pop ebx
    pop ebp
    .endm

    .globl _dadAdoVuz_GuardedCall
    .def _dadAdoVuz_GuardedCall; .scl 2; .type 32; .endef
_dadAdoVuz_GuardedCall:
    GUARD_ENTER _dadAdoVuz_GuardRecover
    push DWORD PTR [ebp+12]
    call DWORD PTR [ebp+8]
    add esp, 4
    mov eax, 1
_dadAdoVuz_GuardResume:
    GUARD_LEAVE
    cld
    ret
_dadAdoVuz_GuardRecover:
    xor eax, eax
    jmp _dadAdoVuz_GuardResume

    # fastcall: ecx the address, edx the result record; DecodeFifteen takes
    # the code in eax and the record in ecx (the address in edx).
    .globl @dadAdoVuz_GuardedDecode@8
    .def @dadAdoVuz_GuardedDecode@8; .scl 2; .type 32; .endef
@dadAdoVuz_GuardedDecode@8:
    GUARD_ENTER _dadAdoVuz_DecodeRecover
    mov eax, ecx
    mov ecx, edx
    mov edx, eax
    call __ZN9dadAdoVuz4core13DecodeFifteenEPKhjRNS0_19TDecodedInstructionE
    or eax, 0x10000
_dadAdoVuz_DecodeResume:
    GUARD_LEAVE
    ret
_dadAdoVuz_DecodeRecover:
    xor eax, eax
    cld
    jmp _dadAdoVuz_DecodeResume

    .globl @dadAdoVuz_QuickReadDword@8
    .def @dadAdoVuz_QuickReadDword@8; .scl 2; .type 32; .endef
@dadAdoVuz_QuickReadDword@8:
    push ebp
    mov ebp, esp
    push OFFSET _dadAdoVuz_ReadRecover
    push ebp
    push OFFSET _dadAdoVuz_GuardHandler
    push DWORD PTR fs:[0]
    mov DWORD PTR fs:[0], esp
    mov eax, DWORD PTR [ecx]
    mov DWORD PTR [edx], eax
    mov eax, 1
_dadAdoVuz_ReadResume:
    mov ecx, DWORD PTR [esp]
    mov DWORD PTR fs:[0], ecx
    mov esp, ebp
    pop ebp
    ret
_dadAdoVuz_ReadRecover:
    xor eax, eax
    jmp _dadAdoVuz_ReadResume

    .globl _dadAdoVuz_GuardHandler
    .def _dadAdoVuz_GuardHandler; .scl 2; .type 32; .endef
_dadAdoVuz_GuardHandler:
    mov eax, DWORD PTR [esp+4]
    test DWORD PTR [eax+4], 6
    jnz 1f
    push eax
    call _dadAdoVuz_RestoreGuard
    add esp, 4
    mov eax, DWORD PTR [esp+8]
    mov ecx, DWORD PTR [esp+12]
    mov DWORD PTR [ecx+0xC4], eax
    mov edx, DWORD PTR [eax+8]
    mov DWORD PTR [ecx+0xB4], edx
    mov edx, DWORD PTR [eax+12]
    mov DWORD PTR [ecx+0xB8], edx
    xor eax, eax
    ret
1:
    mov eax, 1
    ret
    .att_syntax prefix
)");

namespace dadAdoVuz {

static_assert(offsetof(CONTEXT, Ebp) == 0xB4 && offsetof(CONTEXT, Eip) == 0xB8 && offsetof(CONTEXT, Esp) == 0xC4,
              "the guard handler's CONTEXT offsets");

bool GuardedCall(void (*body)(void* context), void* context) {
    return dadAdoVuz_GuardedCall(body, context) != 0;
}

namespace {

struct TCopy {
    const volatile unsigned char* source;
    unsigned char* destination;
    size_t count;
};

// A plain loop, not memcpy: the copy must stay inside the guarded body.
// Whole words while both ends are aligned (a stack page is read in one go).
__attribute__((noinline)) void CopyBody(void* context) {
    TCopy& c = *static_cast<TCopy*>(context);
    size_t i = 0;
    if (!(reinterpret_cast<uintptr_t>(c.source) & 3) && !(reinterpret_cast<uintptr_t>(c.destination) & 3))
        for (; i + 4 <= c.count; i += 4)
            *reinterpret_cast<uint32_t*>(c.destination + i) = *reinterpret_cast<const volatile uint32_t*>(c.source + i);
    for (; i < c.count; ++i) c.destination[i] = c.source[i];
}

}  // namespace

bool GuardedCopy(const void* source, void* destination, size_t count) {
    if (!count) return true;
    TCopy c{static_cast<const volatile unsigned char*>(source), static_cast<unsigned char*>(destination), count};
    return GuardedCall(CopyBody, &c);
}

unsigned ReadInstructionBytesToPageEnd(const void* address, unsigned char (&bytes)[15]) {
    const unsigned toPageEnd = 0x1000 - (reinterpret_cast<uintptr_t>(address) & 0xFFF);
    if (toPageEnd >= 15 || !GuardedCopy(address, bytes, toPageEnd)) return 0;
    return toPageEnd;
}

}  // namespace dadAdoVuz
