// Installation of the run-time interception hooks: the hook slots made
// absolute and completed from the run-time packages, then the patches and
// call redirections in their fixed order.
#include "hooks/RuntimeHooks.h"

#include "process/CrashHelpers.h"
#include "flow/HandlingFlow.h"
#include "process/CrashNotes.h"
#include "dadAdoVuz.h"
#include "install/Patching.h"

namespace {

using dadAdoVuz::InstructionInfo;

const int kMaxWalk = 4096;   // instructions; the routines walked are far shorter

inline void* P(TSettingAddress a) { return reinterpret_cast<void*>((uintptr_t)a); }
inline TSettingAddress A(const void* p) { return (TSettingAddress)(uintptr_t)p; }

TSettingAddress Lookup(HMODULE module, const char* name) { return A((void*)GetProcAddress(module, name)); }

// A relative call or jump with a 4-byte operand.
bool RelativeTransfer(const InstructionInfo& i) { return i.Target && i.Relative && i.TargetSize == 4; }

// The walks of StartExe and the routines it leads to end at an instruction
// the disassembler cannot decode or at a plain return.
bool StartExeWalkEnds(const void* at, InstructionInfo& i) { return !dadAdoVuz::ParseCode(at, i) || i.Opcode == 0xC3; }

// In the routine StartExe calls first: mov dword ptr [eax+4], imm32 stores
// the top-level handler into the registration record.
TSettingAddress FindTopLevelHandler(const void* routine) {
    InstructionInfo i;
    const unsigned char* at = static_cast<const unsigned char*>(routine);
    for (int n = 0; n < kMaxWalk && !StartExeWalkEnds(at, i); ++n, at = i.Next) {
        if (i.Opcode == 0xC7 && i.ModRm == 0x40 && i.Next[-5] == 4) {
            uint32_t value;
            memcpy(&value, i.Next - 4, 4);
            return value;
        }
    }
    return 0;
}

// The unit initialisation's first direct call: the unit finalisation.
TSettingAddress FindFirstDirectCall(const void* routine) {
    InstructionInfo i;
    const unsigned char* at = static_cast<const unsigned char*>(routine);
    for (int n = 0; n < kMaxWalk && !StartExeWalkEnds(at, i); ++n, at = i.Next)
        if (i.Opcode == 0xE8 && RelativeTransfer(i)) return A(i.Target);
    return 0;
}

void ScanStartExe(const void* startExe, THookSlots& slots) {
    InstructionInfo i;
    const unsigned char* at = static_cast<const unsigned char*>(startExe);
    int transfers = 0;
    for (int n = 0; n < kMaxWalk && !StartExeWalkEnds(at, i); ++n, at = i.Next) {
        if (!RelativeTransfer(i)) continue;
        if (++transfers == 1) {
            slots.topLevelHandler = FindTopLevelHandler(i.Target);
        } else {
            slots.unitInitRoutine = A(i.Target);
            slots.unitFinalRoutine = FindFirstDirectCall(i.Target);
            return;
        }
    }
}

// The routine a call through this program's import of MessageBoxA reaches.
// A MinGW program calls it through call [slot] with no jump stub of its own:
// the import's value stands for the stub's destination.
void* MessageBoxDestination() { return dadAdoVuz::SolveW9xDebugMode(reinterpret_cast<void*>(&MessageBoxA)); }

// Halt0's call of Write0CString goes to the text hook, its call of
// MessageBoxA (through the run-time package's import stub) to the box hook.
void ScanHalt0(const THookSlots& slots) {
    void* const box = MessageBoxDestination();
    const bool w9x = (GetVersion() & 0x80000000u) != 0;
    bool textMark = false, boxMark = false;
    InstructionInfo i;
    const unsigned char* at = static_cast<const unsigned char*>(P(slots.halt0Routine));
    for (int n = 0; n < kMaxWalk; ++n, at = i.Next) {
        dadAdoVuz::ParseCode(at, i);
        if (i.Opcode == 0xC3 || i.Opcode == 0xC2) return;
        if (!i.Target) continue;
        if (i.Target == P(slots.write0CStringRoutine) && !textMark) {
            RedirectCall(i, reinterpret_cast<void*>(&HookRuntimeErrorText));
            if (boxMark) return;
            textMark = true;
        } else if (!boxMark) {
            InstructionInfo stub;
            dadAdoVuz::ParseCode(i.Target, stub);
            void* t2 = stub.Target;
            if (!t2) continue;
            unsigned char first = 0;
            if (w9x && (uintptr_t)t2 > 0x80000000u && dadAdoVuz::TryRead(t2, &first, 1) && first == 0x68)
                dadAdoVuz::TryRead(static_cast<unsigned char*>(t2) + 1, &t2, 4);
            if (t2 == box) {
                RedirectCall(i, reinterpret_cast<void*>(&HookRuntimeErrorBox));
                if (textMark) return;
                boxMark = true;
            }
        }
    }
}

void Redirect(TSettingAddress routine, TSettingAddress target, void* hook) {
    InstructionInfo site;
    if (FindCallSite(P(routine), P(target), site)) RedirectCall(site, hook);
}

void Jump(TSettingAddress routine, void* hook) {
    if (routine) PatchJump(P(routine), hook);
}

// TObject.Free as System.DoneExcept calls it: the destination of this
// program's import stub (the stub itself when it cannot be followed).
void* FreeRoutine() {
    void* stub = reinterpret_cast<void*>(&System_TObject_Free);
    InstructionInfo i;
    dadAdoVuz::ParseCode(stub, i);
    return i.Target ? i.Target : stub;
}

}  // namespace

bool CompleteHookSlots(THookSlots& s, bool isExecutable) {
    if (!isExecutable || (s.topLevelHandler && s.formsHandleException && s.clxHandleException)) return isExecutable;
    // Qforms is never looked up: its slots keep their initial values.
    HMODULE vcl = GetModuleHandleA("_vcl.bpl");
    HMODULE rtl = GetModuleHandleA("_rtl.bpl");
    if (!s.topLevelHandler && rtl) {
        s.sysShowException = Lookup(rtl, "@Sysutils@ShowException$qqrp14System@TObjectpv");
        unsigned char first = 0;
        if (s.sysShowException && dadAdoVuz::TryRead(P(s.sysShowException), &first, 1) && first == 0xE9) {
            // Another crash reporter of this process has the run-time library already.
            s.sysShowException = 0;
            return false;
        }
        s.loadPackageRoutine = Lookup(rtl, "@Sysutils@LoadPackage$qqrx17System@AnsiString");
        s.initializePackageRoutine = Lookup(rtl, "@Sysutils@InitializePackage$qqrui");
        s.halt0Routine = Lookup(rtl, "@System@@Halt0$qqrv");
        s.write0CStringRoutine = Lookup(rtl, "@System@@Write0CString$qqrv");
        s.doneExceptRoutine = Lookup(rtl, "@System@@DoneExcept$qqrv");
        if (TSettingAddress startExe = Lookup(rtl, "@System@@StartExe$qqrv")) ScanStartExe(P(startExe), s);
    }
    if (!s.formsHandleException && vcl) {
        s.formsHandleException = Lookup(vcl, "@Forms@TApplication@HandleException$qqrp14System@TObject");
        s.formsShowException = Lookup(vcl, "@Forms@TApplication@ShowException$qqrp18Sysutils@Exception");
    }
    return true;
}

void InstallRuntimeHooks() {
    System::TryExcept(
        [] {
            THookSlots& s = CrashReportSettings.hooks;
            const TSettingAddress base = A(ReporterModule());
            TSettingAddress* slot = reinterpret_cast<TSettingAddress*>(&s);
            for (size_t k = 0; k < sizeof s / sizeof *slot; ++k)
                if (slot[k]) slot[k] += base;
            CompleteHookSlots(s, ReporterIsMainExecutable());
            exceptObjProcRef = &System_ExceptObjProc;

            Jump(s.topLevelHandler, reinterpret_cast<void*>(&HookTopLevelHandler));
            Jump(s.formsHandleException, reinterpret_cast<void*>(&HookHandleException));
            Jump(s.formsShowException, reinterpret_cast<void*>(&HookShowException));
            Jump(s.clxHandleException, reinterpret_cast<void*>(&HookHandleException));
            Jump(s.clxShowException, reinterpret_cast<void*>(&HookShowException));
            Jump(s.sysShowException, reinterpret_cast<void*>(&HookSysShowException));
            Jump(s.cgiExceptionRoutine, reinterpret_cast<void*>(&HookCgiException));
            Jump(s.webExceptionRoutine, reinterpret_cast<void*>(&HookWebException));
            if (s.webExtensionEntry) {
                webExtensionMode = true;
                CrashReportSettings.webExtensionMode = On;
            }

            void* const finalHook = reinterpret_cast<void*>(&HookUnitFinalization);
            if (s.loadPackageRoutine && s.initializePackageRoutine)
                Redirect(s.loadPackageRoutine, s.initializePackageRoutine, reinterpret_cast<void*>(&HookInitializePackage));
            if (s.halt0Routine) {
                ScanHalt0(s);
                if (s.unitFinalRoutine) Redirect(s.halt0Routine, s.unitFinalRoutine, finalHook);
            }
            if (s.unitInitRoutine && s.unitFinalRoutine) Redirect(s.unitInitRoutine, s.unitFinalRoutine, finalHook);
            if (s.unitFinalRoutine) Redirect(s.unitFinalRoutine, s.unitFinalRoutine, finalHook);
            if (s.doneExceptRoutine)
                Redirect(s.doneExceptRoutine, A(FreeRoutine()), reinterpret_cast<void*>(&DoneExceptStub));
        },
        [](System::TObject*) { NoteSwallowedFault(npHookInstall); });
}
