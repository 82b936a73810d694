// The run-time hooks' installation on the real packages of this process:
// the slots found by lookups and walks, the bytes patched, the bytes back
// after RestorePatches; the DoneExcept stub's registers; the messages for
// system exceptions.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Forms.h"
#include "Sysconst.h"
#include "Sysutils.h"
#include "System.h"
#include "process/ThreadRegistry.h"
#include "dadAdoVuz.h"
#include "hooks/RuntimeHooks.h"
#include "install/Patching.h"

using dadAdoVuz::InstructionInfo;

// The token Hooks_TCounted ties this line to ORQ_CLASS inside TCounted and to ORQ_IMPLEMENT_CLASS
// between the two unnamed namespaces, so rename it in all three places together.
ORQ_CLASS_VAR(, Hooks_TCounted);

namespace {

// GetModuleHandleA adds no reference and gives null when the package is not loaded;
// HookSlots::SetUp turns that into a failure before a test body uses the handle.
HMODULE Rtl() { return GetModuleHandleA("_rtl.bpl"); }
HMODULE Vcl() { return GetModuleHandleA("_vcl.bpl"); }
// A name that is not exported gives 0. Two failed lookups therefore compare equal, and a slot test
// needs a separate check against 0.
uint32_t Export(HMODULE m, const char* name) { return (uint32_t)(uintptr_t)GetProcAddress(m, name); }
void* P(uint32_t a) { return (void*)(uintptr_t)a; }

// For a mapped image, VirtualQuery reports the load address as AllocationBase on each of its
// pages, and that address is the module handle. Address 0 is refused first, so an empty slot never
// counts as inside.
bool InModule(uint32_t address, HMODULE module) {
    MEMORY_BASIC_INFORMATION mbi;
    return address && VirtualQuery(P(address), &mbi, sizeof mbi) && mbi.AllocationBase == module;
}

// The handler StartExe puts into the main block's registration record: run
// StartExe over an empty unit table and take the record off the chain again.
void* HandlerStartExeInstalls() {
    // Static storage keeps the table valid after this function returns, even if StartExe has kept
    // its address.
    static const TUnitTable empty = {0, nullptr};
    System::TExceptionRegistration record = {};
    System_StartExe(&empty, &record);
    // FS:0 holds the head of the thread's handler chain. StartExe linked a record that lives in
    // this stack frame, so the previous head must go back before the return; otherwise the chain
    // would lead into a dead frame. The Handler field is plain data and can still be read
    // afterwards.
    __asm__ volatile("movl %0, %%fs:0" : : "r"(record.Next) : "memory");
    return record.Handler;
}

// The real TObject.Free (this program's import stub leads there).
void* RealFree() {
    // The address of System_TObject_Free in this program is that of a jump through an import slot.
    // Decoding that jump gives the routine the slot holds at this moment, so the result changes
    // while the slot is patched.
    InstructionInfo i;
    dadAdoVuz::ParseCode((void*)&System_TObject_Free, i);
    return i.Target;
}

// Uses the same walk as the installation, so a true result means the call can be found from the
// routine's entry. The site itself is dropped.
bool CallsTo(uint32_t routine, const void* target) {
    InstructionInfo site;
    return FindCallSite(P(routine), const_cast<void*>(target), site);
}

const char* const kSysShowException = "@Sysutils@ShowException$qqrp14System@TObjectpv";

class HookSlots : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can use both
    // handles without checking them.
    void SetUp() override {
        ASSERT_NE(Rtl(), nullptr);
        ASSERT_NE(Vcl(), nullptr);
    }
    // Runs after a failed assertion too. Without it, the jumps written into the shared packages
    // would stay in place for the later tests of this process.
    void TearDown() override { RestorePatches(); }
};

TEST_F(HookSlots, CompletedFromTheExportsAndTheWalksOfTheRealPackages) {
    THookSlots s = {};
    EXPECT_TRUE(CompleteHookSlots(s, true));
    EXPECT_EQ(s.sysShowException, Export(Rtl(), kSysShowException));
    EXPECT_EQ(s.loadPackageRoutine, Export(Rtl(), "@Sysutils@LoadPackage$qqrx17System@AnsiString"));
    EXPECT_EQ(s.initializePackageRoutine, Export(Rtl(), "@Sysutils@InitializePackage$qqrui"));
    EXPECT_EQ(s.halt0Routine, Export(Rtl(), "@System@@Halt0$qqrv"));
    EXPECT_EQ(s.write0CStringRoutine, Export(Rtl(), "@System@@Write0CString$qqrv"));
    EXPECT_EQ(s.doneExceptRoutine, Export(Rtl(), "@System@@DoneExcept$qqrv"));
    EXPECT_EQ(s.formsHandleException, Export(Vcl(), "@Forms@TApplication@HandleException$qqrp14System@TObject"));
    EXPECT_EQ(s.formsShowException, Export(Vcl(), "@Forms@TApplication@ShowException$qqrp18Sysutils@Exception"));
    // Guards the comparisons above: if the name were wrong on both sides, 0 would equal 0 and they
    // would still pass.
    EXPECT_NE(s.sysShowException, 0u);
    EXPECT_NE(s.formsHandleException, 0u);
    // The walks of StartExe.
    EXPECT_EQ(P(s.topLevelHandler), HandlerStartExeInstalls());
    // No export name is used for these two routines, so they are checked by where they lie and by
    // being different. A walk that took one routine for both would pass the two range checks and
    // fail the third.
    EXPECT_TRUE(InModule(s.unitInitRoutine, Rtl()));
    EXPECT_TRUE(InModule(s.unitFinalRoutine, Rtl()));
    EXPECT_NE(s.unitInitRoutine, s.unitFinalRoutine);
    // Nothing for Qforms, the web frameworks or the reserved slots.
    EXPECT_EQ(s.clxHandleException | s.clxShowException | s.cgiExceptionRoutine | s.webExceptionRoutine |
                  s.webExtensionEntry | s.reserved8 | s.reserved17,
              0u);
    // Every call that installation redirects is there to be found.
    EXPECT_TRUE(CallsTo(s.loadPackageRoutine, P(s.initializePackageRoutine)));
    EXPECT_TRUE(CallsTo(s.halt0Routine, P(s.unitFinalRoutine)));
    EXPECT_TRUE(CallsTo(s.halt0Routine, P(s.write0CStringRoutine)));
    EXPECT_TRUE(CallsTo(s.unitInitRoutine, P(s.unitFinalRoutine)));
    // This routine calls itself, so the address the walk starts from is also the target it looks
    // for.
    EXPECT_TRUE(CallsTo(s.unitFinalRoutine, P(s.unitFinalRoutine)));
    EXPECT_TRUE(CallsTo(s.doneExceptRoutine, RealFree()));
}

TEST_F(HookSlots, ASecondCrashReporterOrALibraryLooksUpNothing) {
    // Another crash reporter of the process has redirected ShowException.
    ASSERT_TRUE(PatchJump((void*)GetProcAddress(Rtl(), kSysShowException), (void*)&HookSysShowException));
    THookSlots s = {};
    s.clxShowException = 0x1234;   // an initial value stays
    // The result is false and the structure stays as it was: the jump at the start of
    // ShowException is enough to stop all lookups, although the second argument is the same as in
    // the successful case.
    EXPECT_FALSE(CompleteHookSlots(s, true));
    THookSlots expected = {};
    expected.clxShowException = 0x1234;
    EXPECT_EQ(memcmp(&s, &expected, sizeof s), 0) << "slots were looked up or scanned";
    // The jump has to go before the next part, so that the false result there comes from the
    // second argument alone and not from the redirected routine.
    RestorePatches();

    // A crash reporter in a library looks up nothing either.
    THookSlots lib = {};
    EXPECT_FALSE(CompleteHookSlots(lib, false));
    const THookSlots none = {};
    EXPECT_EQ(memcmp(&lib, &none, sizeof lib), 0);
}

// The bytes of every place installation patches.
struct TPlace {
    const char* label;
    unsigned char* at;
    size_t length;
    std::string original;
};

// The site starts zeroed, so if the walk finds nothing and leaves it alone, TargetSlot is null and
// the check over the expected places reports the label.
InstructionInfo Site(uint32_t routine, void* target) {
    InstructionInfo site = {};
    FindCallSite(P(routine), target, site);
    return site;
}

TEST_F(HookSlots, InstallationPatchesInOrderAndRestoreGivesTheOriginalBytesBack) {
    // Filled before anything is patched and kept apart from CrashReportSettings. It supplies the
    // addresses for the expected table and is later the reference for the slots the installation
    // completes by itself.
    THookSlots found = {};
    CompleteHookSlots(found, true);
    void* box = dadAdoVuz::SolveW9xDebugMode((void*)&MessageBoxA);
    // Halt0's call of MessageBoxA goes through _rtl.bpl's import stub.
    InstructionInfo boxSite = {};
    {
        InstructionInfo i;
        unsigned char* at = (unsigned char*)P(found.halt0Routine);
        // FindCallSite compares a call's direct target, which here is the stub and not
        // MessageBoxA, so this walk decodes one step further: i.Target is the stub and stub.Target
        // is where the stub leads. It ends at a plain return (C3), at undecodable bytes or after
        // 200 instructions, and a later match replaces an earlier one.
        for (int n = 0; n < 200 && dadAdoVuz::ParseCode(at, i) && i.Opcode != 0xC3; ++n, at = i.Next) {
            InstructionInfo stub;
            if (i.Target && dadAdoVuz::ParseCode(i.Target, stub) && stub.Target == box) boxSite = i;
        }
    }
    ASSERT_NE(boxSite.TargetSlot, nullptr);
    struct TExpected {
        const char* label;
        unsigned char* at;   // the entry (jump) or the call's operand
        // True: five bytes at a routine's entry become E9 and a displacement. False: only the four
        // displacement bytes of an existing call change, and its opcode stays.
        bool jump;
        void* hook;
    };
    // The order of the rows is part of the test, because row k is compared with journal entry k.
    // The four entry jumps come first, then the seven redirected calls; a new patch needs its row
    // at the position where it is made.
    const TExpected expected[] = {
        {"top-level handler", (unsigned char*)P(found.topLevelHandler), true, (void*)&HookTopLevelHandler},
        {"HandleException", (unsigned char*)P(found.formsHandleException), true, (void*)&HookHandleException},
        {"TApplication.ShowException", (unsigned char*)P(found.formsShowException), true, (void*)&HookShowException},
        {"Sysutils.ShowException", (unsigned char*)P(found.sysShowException), true, (void*)&HookSysShowException},
        {"LoadPackage's call", Site(found.loadPackageRoutine, P(found.initializePackageRoutine)).TargetSlot, false,
         (void*)&HookInitializePackage},
        {"Halt0's text", Site(found.halt0Routine, P(found.write0CStringRoutine)).TargetSlot, false,
         (void*)&HookRuntimeErrorText},
        {"Halt0's box", boxSite.TargetSlot, false, (void*)&HookRuntimeErrorBox},
        {"Halt0's finalisation", Site(found.halt0Routine, P(found.unitFinalRoutine)).TargetSlot, false,
         (void*)&HookUnitFinalization},
        {"InitUnits' finalisation", Site(found.unitInitRoutine, P(found.unitFinalRoutine)).TargetSlot, false,
         (void*)&HookUnitFinalization},
        {"FinalUnits' own call", Site(found.unitFinalRoutine, P(found.unitFinalRoutine)).TargetSlot, false,
         (void*)&HookUnitFinalization},
        {"DoneExcept's Free", Site(found.doneExceptRoutine, RealFree()).TargetSlot, false, (void*)&DoneExceptStub},
    };
    std::vector<std::string> before;
    for (const TExpected& e : expected) {
        ASSERT_NE(e.at, nullptr) << e.label;
        // Five bytes for a jump, four for a call's operand. The length is given explicitly because
        // code bytes may contain zeros, which would end a C string early.
        before.emplace_back((const char*)(e.jump ? e.at : e.at), e.jump ? 5 : 4);
    }

    const THookSlots saved = CrashReportSettings.hooks;
    // Slots that already have a value are kept, so they are emptied to make the installation look
    // everything up. The old settings are saved because the structure is shared by the whole
    // process.
    CrashReportSettings.hooks = THookSlots{};
    // Starts the journal at index 0, so that its entries line up with the rows of the expected
    // table.
    PatchJournal.clear();
    InstallRuntimeHooks();
    EXPECT_EQ(memcmp(&CrashReportSettings.hooks, &found, sizeof found), 0);
    EXPECT_EQ(exceptObjProcRef, &System_ExceptObjProc);

    // Fatal on purpose: the loop below indexes the expected table with the journal's positions and
    // would run past its end if there were more entries.
    ASSERT_EQ(PatchJournal.size(), sizeof expected / sizeof expected[0]);
    for (size_t k = 0; k < PatchJournal.size(); ++k) {
        const TExpected& e = expected[k];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(PatchJournal[k].Address, e.at) << "the patches are made in their fixed order";
        uint32_t rel;
        if (e.jump) {
            EXPECT_EQ(e.at[0], 0xE9);
            memcpy(&rel, e.at + 1, 4);
            // A displacement counts from the next instruction, five bytes after the entry. For an
            // entry at 0x1000 and a hook at 0x3000 it is 0x1FFB, and 0x1000 + 5 + 0x1FFB gives
            // 0x3000. The 32-bit sum wraps, so a hook at a lower address works as well.
            EXPECT_EQ((uintptr_t)e.at + 5 + rel, (uintptr_t)e.hook);
        } else {
            memcpy(&rel, e.at, 4);
            // Here the address is already past the opcode, so only the four operand bytes lie
            // between it and the next instruction.
            EXPECT_EQ((uintptr_t)e.at + 4 + rel, (uintptr_t)e.hook);
        }
    }

    // Called here and not left to TearDown, so that the bytes can be compared with those saved
    // before the installation.
    RestorePatches();
    EXPECT_TRUE(PatchJournal.empty());
    for (size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(std::string((const char*)expected[k].at, before[k].size()), before[k]) << expected[k].label;
    CrashReportSettings.hooks = saved;
}

TEST(TopLevelHook, DuringAnUnwindItSaysContinueSearch) {
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = SYSTEM_EXCEPTION_CODE;
    // Each flag is tried alone. The other three arguments are null, so the hook has to decide from
    // the record without reading through them.
    for (DWORD flags : {EXCEPTION_UNWINDING, EXCEPTION_EXIT_UNWIND}) {
        r.ExceptionFlags = flags;
        EXPECT_EQ(HookTopLevelHandler(&r, nullptr, nullptr, nullptr), ExceptionContinueSearch);
    }
}

// ---- DoneExceptStub ---------------------------------------------------------------

struct TRegs {
    // The order is fixed by the assembly in CallStub, which stores the registers at offsets 0, 4,
    // 8 and 12.
    uint32_t ebx, esi, edi, ebp;
};

// Calls the stub as DoneExcept does (EAX the object, EDX the frame) with
// known values in the registers that must survive it.
__attribute__((noinline)) TRegs CallStub(System::TObject* obj, System::TRaiseFrame* frame) {
    TRegs out;
    // The compiler expects EBX, ESI, EDI and EBP unchanged, so they are saved by hand before the
    // marker values go in. The address of the result is pushed last, since no register is sure to
    // keep it over the call. It must be a register operand: a stack-relative one would be 16 bytes
    // off after the four pushes.
    __asm__ volatile(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushl %2\n\t"  // where the results go
        "movl $0x11111111, %%ebx\n\t"
        "movl $0x22222222, %%esi\n\t"
        "movl $0x33333333, %%edi\n\t"
        "movl $0x44444444, %%ebp\n\t"
        "call _DoneExceptStub\n\t"
        "movl %%ebp, %%ecx\n\t"
        "popl %%eax\n\t"
        "movl %%ebx, 0(%%eax)\n\t"
        "movl %%esi, 4(%%eax)\n\t"
        "movl %%edi, 8(%%eax)\n\t"
        "movl %%ecx, 12(%%eax)\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp"
        : "+a"(obj), "+d"(frame)
        : "r"(&out)
        : "ecx", "memory", "cc");
    return out;
}

int destroyed;
struct TCounted : Sysutils::EExternal {
    ORQ_CLASS(TCounted, Sysutils::EExternal, Hooks_TCounted);
    using EExternal::EExternal;
    // The count shows that the stub's call reached the real destructor, and with the right object.
    ~TCounted() { ++destroyed; }
};

}  // namespace

ORQ_IMPLEMENT_CLASS(TCounted, Hooks_TCounted);

namespace {

TEST(DoneExceptStub, KeepsTheRegistersAndFreesTheObjectItWasGiven) {
    destroyed = 0;
    auto* obj = System::Create<TCounted>("x");
    System::TRaiseFrame frame = {};
    TRegs r = CallStub(obj, &frame);
    EXPECT_EQ(r.ebx, 0x11111111u);
    EXPECT_EQ(r.esi, 0x22222222u);
    EXPECT_EQ(r.edi, 0x33333333u);
    EXPECT_EQ(r.ebp, 0x44444444u);
    EXPECT_EQ(destroyed, 1) << "TObject.Free did not get the object";
    CallStub(nullptr, &frame);   // nil: nothing to free, nothing to name
}

// What TObject.Free finds in every register and the flags when the stub
// calls it: the values DoneExcept had at its call (the probe stands in for
// Free in this program's import slot and frees nothing).
extern "C" uint32_t ProbeRegs[8];   // eax ebx ecx edx esi edi ebp eflags
// The assembly addresses this array by byte offset, index times 4: +12 is entry 3 (EDX) and +28 is
// entry 7 (the flags). The order must stay the same here, in FreeProbe and in the checks.
uint32_t ProbeRegs[8];
extern "C" void FreeProbe();
// Uses only pushes, pops and stores, so no register is changed before it is recorded. The switch
// back to AT&T syntax at the end is needed because the compiler's own assembly follows in the same
// output.
__asm__(R"(
    .intel_syntax noprefix
    .text
_FreeProbe:
    pushfd
    pop dword ptr [_ProbeRegs+28]
    mov dword ptr [_ProbeRegs+0], eax
    mov dword ptr [_ProbeRegs+4], ebx
    mov dword ptr [_ProbeRegs+8], ecx
    mov dword ptr [_ProbeRegs+12], edx
    mov dword ptr [_ProbeRegs+16], esi
    mov dword ptr [_ProbeRegs+20], edi
    mov dword ptr [_ProbeRegs+24], ebp
    ret
    .att_syntax prefix
)");

// The stub called with known values everywhere, carry and direction flags set.
__attribute__((noinline)) void CallStubWithFlags(System::TObject* obj, System::TRaiseFrame* frame) {
    // The flags are set last, just before the call; the moves above them do not affect flags. CLD
    // afterwards is required because compiled code relies on a clear direction flag, and string
    // instructions would otherwise run backwards.
    __asm__ volatile(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "movl $0x11111111, %%ebx\n\t"
        "movl $0x55555555, %%ecx\n\t"
        "movl $0x22222222, %%esi\n\t"
        "movl $0x33333333, %%edi\n\t"
        "movl $0x44444444, %%ebp\n\t"
        "stc\n\t"
        "std\n\t"
        "call _DoneExceptStub\n\t"
        "cld\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp"
        : "+a"(obj), "+d"(frame)
        :
        : "ecx", "memory", "cc");
}

TEST(DoneExceptStub, FreeGetsEveryRegisterAndFlagAsDoneExceptHadThem) {
    // A thread-naming exception object: the hook between does real work.
    ASSERT_EQ(AttachThreadRegistry(), raCreated);
    auto* obj = System::Create<Sysutils::EExternalException>("x");
    obj->ExceptionRecord = static_cast<EXCEPTION_RECORD*>(System_GetMem(sizeof(EXCEPTION_RECORD)));
    obj->ExceptionRecord->ExceptionCode = 0x406D1388;
    obj->ExceptionRecord->NumberParameters = 4;
    // The words of a thread-naming exception: the type mark, the name, the thread and the flags.
    // 0xFFFFFFFF as the thread means the calling one, which is why the registry is searched for
    // the current thread's id below.
    const ULONG_PTR info[4] = {0x1000, (ULONG_PTR) "Sondada", 0xFFFFFFFF, 0};
    memcpy(obj->ExceptionRecord->ExceptionInformation, info, sizeof info);
    System::TRaiseFrame frame = {};

    // Must be read before the slot is patched; afterwards the same decoding would lead to
    // FreeProbe and the real address would be lost.
    void* realFree = RealFree();
    PatchImports(GetModuleHandleA(nullptr), realFree, (void*)&FreeProbe);
    memset(ProbeRegs, 0, sizeof ProbeRegs);
    CallStubWithFlags(obj, &frame);
    // The same replacement with the two addresses swapped. It comes before the checks and before
    // the object is released, so that the probe sees only the stub's call.
    PatchImports(GetModuleHandleA(nullptr), (void*)&FreeProbe, realFree);

    EXPECT_EQ(ProbeRegs[0], (uint32_t)(uintptr_t)obj) << "eax";
    EXPECT_EQ(ProbeRegs[1], 0x11111111u) << "ebx";
    EXPECT_EQ(ProbeRegs[2], 0x55555555u) << "ecx";
    EXPECT_EQ(ProbeRegs[3], (uint32_t)(uintptr_t)&frame) << "edx";
    EXPECT_EQ(ProbeRegs[4], 0x22222222u) << "esi";
    EXPECT_EQ(ProbeRegs[5], 0x33333333u) << "edi";
    EXPECT_EQ(ProbeRegs[6], 0x44444444u) << "ebp";
    // 0x401 is bit 0 (carry) plus bit 10 (direction). The other flags are masked out because
    // nothing here sets them to a known value.
    EXPECT_EQ(ProbeRegs[7] & 0x401u, 0x401u) << "carry and direction flags";
    std::string name;
    for (TThreadRegistryEntry* e = ThreadRegistry->Head; e; e = e->Next)
        if (e->ThreadId == GetCurrentThreadId()) name = e->Name;
    EXPECT_EQ(name, "Sondada") << "the hook did not name the thread";
    // The probe freed nothing, so the object is still alive and has to be released here.
    System::Free(obj);
    DetachThreadRegistry();
}

// ---- Messages for system exceptions --------------------------------------------------

TEST(SystemExceptionMessages, AreTheRunTimeLibrarysOwnForEveryCode) {
    // The run-time library's own mapping gives the same messages (its
    // objects carry them); only the access violation and unknown codes are
    // formatted here.
    const DWORD codes[] = {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, EXCEPTION_FLT_DENORMAL_OPERAND,
                           EXCEPTION_FLT_DIVIDE_BY_ZERO,   EXCEPTION_FLT_INEXACT_RESULT,
                           EXCEPTION_FLT_INVALID_OPERATION, EXCEPTION_FLT_OVERFLOW,
                           EXCEPTION_FLT_STACK_CHECK,      EXCEPTION_FLT_UNDERFLOW,
                           EXCEPTION_INT_DIVIDE_BY_ZERO,   EXCEPTION_INT_OVERFLOW,
                           EXCEPTION_PRIV_INSTRUCTION,     EXCEPTION_STACK_OVERFLOW,
                           STATUS_CONTROL_C_EXIT};
    for (DWORD code : codes) {
        EXCEPTION_RECORD r = {};
        r.ExceptionCode = code;
        System::TObject* obj = Sysutils_GetExceptionObject(&r);
        EXPECT_EQ(SystemExceptionMessage(&r), static_cast<Sysutils::Exception*>(obj)->Message) << std::hex << code;
        System::Free(obj);
    }
    EXCEPTION_RECORD other = {};
    other.ExceptionCode = 0xE0434352;
    std::string text = System_LoadResString(&Sysconst_SExternalException);
    // Fatal because replace throws when it is given the position of a text that was not found.
    // Building the expected text from the resource keeps the test independent of the wording.
    ASSERT_NE(text.find("%x"), std::string::npos);
    text.replace(text.find("%x"), 2, "$E0434352");
    EXPECT_EQ(SystemExceptionMessage(&other), text);
}

TEST(SystemExceptionMessages, AccessViolationNamesTheModuleAndGivesDollarValues) {
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    r.NumberParameters = 2;
    r.ExceptionAddress = (void*)&RealFree;   // code of this program
    // For an access violation the first parameter tells the kind of access, 0 for reading and 1
    // for writing, and the second the address that was accessed.
    r.ExceptionInformation[0] = 0;
    r.ExceptionInformation[1] = 0;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string exe = strrchr(path, '\\') + 1;
    char hex[16];
    snprintf(hex, sizeof hex, "$%X", (unsigned)(uintptr_t)r.ExceptionAddress);

    std::string read = FormatAccessViolation(&r);
    EXPECT_NE(read.find("'" + exe + "'"), std::string::npos) << read;
    // The space after the number matters: without it $4010 would also be found inside $40105A.
    EXPECT_NE(read.find(std::string(hex) + " "), std::string::npos) << read;
    EXPECT_NE(read.find(System_LoadResString(&Sysconst_SReadAccess) + " do endere\xe7o $0"), std::string::npos) << read;
    EXPECT_EQ(read.find('%'), std::string::npos) << read;

    r.ExceptionInformation[0] = 1;
    r.ExceptionInformation[1] = 0xDEAD0;
    std::string write = FormatAccessViolation(&r);
    EXPECT_NE(write.find(System_LoadResString(&Sysconst_SWriteAccess) + " do endere\xe7o $DEAD0"), std::string::npos)
        << write;

    // Outside every module (a call through a nil pointer): the plain text.
    r.ExceptionAddress = nullptr;
    std::string plain = FormatAccessViolation(&r);
    std::string expectedStart = System_LoadResString(&Sysconst_SAccessViolation);
    // Keeps only the text before the first placeholder. The rfind with position 0 below then works
    // as a test for the beginning of the message.
    expectedStart = expectedStart.substr(0, expectedStart.find("%p"));
    EXPECT_EQ(plain.rfind(expectedStart + "$0", 0), 0u) << plain;
    EXPECT_EQ(plain.find('\''), std::string::npos) << plain;
}

TEST(SystemExceptionMessages, PlaceholderReplacement) {
    // Only the first placeholder is replaced. If there is none, the value goes in front of the
    // text, and the empty text follows the same rule and becomes just the value.
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a %s b %s", "a X b %s"},
        {"%s", "X"},
        {"no placeholder", "Xno placeholder"},
        {"", "X"},
    };
    for (auto& c : cases) {
        std::string t = c.text;
        ReplaceFirstPlaceholder("%s", "X", t);
        EXPECT_EQ(t, c.expected) << c.text;
    }
}

}  // namespace
