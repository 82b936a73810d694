// Code patches and their journal, call sites found by walking code, and
// import-table patching over fixture images and real libraries.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>
#include <string>
#include <vector>

#include "process/ThreadContext.h"
#include "install/Patching.h"
#include "report/Modules.h"

// Declared without dllimport, so the address of this function is that of the stub in this program
// and not of the library's routine. The tests that patch through a stub depend on the difference.
extern "C" int TargetValue();  // through this program's import stub (jmp [slot])

namespace {

const size_t kPage = 4096;
typedef int (*TIntRoutine)();

// Three pages: [0] and [1] executable and writable, [2] no access.
class CodePages : public ::testing::Test {
protected:
    void SetUp() override {
        // The pages are writable and executable at once, so a test can lay out code, run it and
        // rewrite it without changing protections.
        base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
        ASSERT_NE(base_, nullptr);
        DWORD old;
        // The third page gives every overrun a hard edge: a walk or patch that reads past the
        // second page without checking faults instead of passing unnoticed.
        ASSERT_TRUE(VirtualProtect(base_ + 2 * kPage, kPage, PAGE_NOACCESS, &old));
        // 0xCC is the breakpoint instruction, so running into bytes that no test has laid out
        // stops at once.
        memset(base_, 0xCC, 2 * kPage);
        PatchJournal.clear();
    }
    void TearDown() override {
        // The order matters: the journal holds addresses within these pages, so it must be emptied
        // before they are released.
        RestorePatches();
        VirtualFree(base_, 0, MEM_RELEASE);
    }
    unsigned char* Put(size_t at, const std::vector<unsigned char>& bytes) {
        memcpy(base_ + at, bytes.data(), bytes.size());
        // The same addresses are rewritten with different code several times, and the processor
        // must not run stale instructions.
        FlushInstructionCache(GetCurrentProcess(), base_ + at, bytes.size());
        return base_ + at;
    }
    // mov eax, value; ret
    unsigned char* Returns(size_t at, uint32_t value) {
        // Value 5 gives B8 05 00 00 00 C3. The move is exactly five bytes long, so a jump written
        // over it replaces a whole instruction and leaves the return behind it untouched.
        unsigned char b[6] = {0xB8, 0, 0, 0, 0, 0xC3};
        memcpy(b + 1, &value, 4);
        return Put(at, std::vector<unsigned char>(b, b + 6));
    }
    static int Run(const void* code) { return reinterpret_cast<TIntRoutine>(const_cast<void*>(code))(); }
    static std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
    static std::string JumpBytes(const void* from, const void* to) {
        unsigned char b[5] = {0xE9};
        // Unsigned arithmetic wraps, so a target below the jump works too. From offset 0 to a hook
        // at 0x40 the displacement is 0x3B, which gives the bytes E9 3B 00 00 00.
        uint32_t d = (uint32_t)(uintptr_t)to - (uint32_t)(uintptr_t)from - 5;
        memcpy(b + 1, &d, 4);
        return Bytes(b, 5);
    }
    unsigned char* base_ = nullptr;
};

__attribute__((noinline)) int CompiledSeven() {
    // The volatile variable and the noinline attribute keep a real routine body that loads its
    // value when called, so there is code to patch.
    volatile int seven = 7;
    return seven;
}
int Hooked() { return 42; }

// ---- Code patches ----------------------------------------------------------------

TEST_F(CodePages, AJumpPatchRedirectsTheRoutineAndRestoreBringsItBack) {
    unsigned char* routine = Returns(0, 5);
    unsigned char* hook = Returns(0x40, 9);
    const std::string original = Bytes(routine, 5);
    ASSERT_EQ(Run(routine), 5);
    ASSERT_TRUE(PatchJump(routine, hook));
    EXPECT_EQ(Bytes(routine, 5), JumpBytes(routine, hook)) << "E9 and hook - routine - 5";
    EXPECT_EQ(Run(routine), 9);
    ASSERT_EQ(PatchJournal.size(), 1u);
    EXPECT_EQ(PatchJournal[0].Address, routine);
    EXPECT_EQ(PatchJournal[0].SavedBytes, original);
    EXPECT_EQ(PatchJournal[0].NewBytes, JumpBytes(routine, hook));
    RestorePatches();
    EXPECT_TRUE(PatchJournal.empty());
    EXPECT_EQ(Bytes(routine, 5), original);
    EXPECT_EQ(Run(routine), 5);
}

TEST_F(CodePages, CompiledCodeInAReadOnlyImageSectionIsPatchedAndRestored) {
    // Calling through a volatile pointer keeps the compiler from putting the known result 7 in
    // place of the call, which would hide the patch.
    TIntRoutine volatile seven = CompiledSeven;
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_TRUE(VirtualQuery((void*)seven, &mbi, sizeof mbi));
    // Without this premise the test would say nothing about raising the protection, since the
    // fixture's own pages are writable anyway.
    ASSERT_EQ(mbi.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE), 0u) << "the code section is not writable";
    ASSERT_TRUE(PatchJump((void*)seven, (void*)Hooked));
    EXPECT_EQ(seven(), 42);
    RestorePatches();
    EXPECT_EQ(seven(), 7);
}

TEST_F(CodePages, EqualBytesGiveFalseAndNoEntry) {
    unsigned char* routine = Returns(0, 5);
    std::string same = Bytes(routine, 6);
    // Writing the bytes that are already there counts as no patch. An entry for it would have
    // nothing to undo.
    EXPECT_FALSE(PatchCode(routine, same.data(), same.size()));
    EXPECT_TRUE(PatchJournal.empty());
    // A jump that is already there is the same case.
    unsigned char* hook = Returns(0x40, 9);
    ASSERT_TRUE(PatchJump(routine, hook));
    EXPECT_FALSE(PatchJump(routine, hook));
    EXPECT_EQ(PatchJournal.size(), 1u);
}

TEST_F(CodePages, APatchThroughAnImportStubLandsOnTheRoutine) {
    HMODULE target = GetModuleHandleA("patch_target.dll");
    ASSERT_NE(target, nullptr);
    unsigned char* real = reinterpret_cast<unsigned char*>(GetProcAddress(target, "TargetValue"));
    unsigned char* stub = reinterpret_cast<unsigned char*>(&TargetValue);
    // FF 25 followed by a slot address is the jump that PatchJump has to follow. If the linker
    // produced another form, the rest of the test would not reach the case it is meant for.
    ASSERT_EQ(stub[0], 0xFF);
    ASSERT_EQ(stub[1], 0x25);
    const std::string stubBytes = Bytes(stub, 6);
    unsigned char* hook = Returns(0x40, 9);
    ASSERT_TRUE(PatchJump(stub, hook));
    EXPECT_EQ(Bytes(stub, 6), stubBytes) << "the stub itself is untouched";
    EXPECT_EQ(Bytes(real, 5), JumpBytes(real, hook));
    ASSERT_EQ(PatchJournal.size(), 1u);
    // The journal names the routine in the library, not the address that was passed in, so the
    // restoring writes go to the place that was really changed.
    EXPECT_EQ(PatchJournal[0].Address, real);
    // The call still goes through the untouched stub, reaches the library's routine and only there
    // meets the jump to the hook.
    EXPECT_EQ(TargetValue(), 9);
    RestorePatches();
    EXPECT_EQ(TargetValue(), 1);
}

TEST_F(CodePages, BytesChangedAfterThePatchAreLeftAloneAndTheOthersRestored) {
    unsigned char* first = Returns(0, 5);
    unsigned char* second = Returns(0x20, 6);
    unsigned char* hook = Returns(0x40, 9);
    ASSERT_TRUE(PatchJump(first, hook));
    ASSERT_TRUE(PatchJump(second, hook));
    // Replaces the jump with B8 4D 00 00 00 C3. The place no longer holds the bytes the patch
    // wrote, so restoring must not put the old ones over it, although the entry still leaves the
    // journal.
    Returns(0, 77);  // someone else rewrote the first routine
    RestorePatches();
    EXPECT_TRUE(PatchJournal.empty());
    EXPECT_EQ(Run(first), 77);
    EXPECT_EQ(Run(second), 6);
}

TEST_F(CodePages, TwoPatchesOfOnePlaceAreRestoredToTheOriginalBytes) {
    HMODULE target = GetModuleHandleA("patch_target.dll");
    unsigned char* real = reinterpret_cast<unsigned char*>(GetProcAddress(target, "TargetValue"));
    ASSERT_NE(real, nullptr);
    unsigned char* routine = Returns(0, 5);
    const std::string original = Bytes(routine, 6), realOriginal = Bytes(real, 5);
    unsigned char* hook1 = Returns(0x40, 8);
    unsigned char* hook2 = Returns(0x60, 9);
    struct {
        const char* label;
        void* firstPatch;
        void* secondPatch;
        unsigned char* place;
        std::string bytes;
    } cases[] = {
        {"twice with different hooks", routine, routine, routine, original},
        {"through the stub, then directly", (void*)&TargetValue, real, real, realOriginal},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(PatchJump(c.firstPatch, hook1)) << c.label;
        // The second patch finds the first one's jump as the current bytes. With one entry for
        // each patch, undoing has to go from the newest to the oldest: the second entry brings
        // back the first jump, and only then does the first entry recognise its own bytes and
        // restore the original.
        ASSERT_TRUE(PatchJump(c.secondPatch, hook2)) << c.label;
        EXPECT_EQ(Run(c.place), 9) << c.label;
        RestorePatches();
        EXPECT_EQ(Bytes(c.place, c.bytes.size()), c.bytes) << c.label;
    }
    EXPECT_EQ(TargetValue(), 1);
}

TEST_F(CodePages, UnreadableAndUnwritableAddressesGiveFalseAndNoEntry) {
    // A view mapped for reading only: its protection cannot be raised to writable.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kPage, nullptr);
    ASSERT_NE(mapping, nullptr);
    unsigned char* view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kPage));
    ASSERT_NE(view, nullptr);
    DWORD old;
    // Tries directly what a patch would need. The check on the view means something only if the
    // system refuses this, so the answer is kept and looked at below.
    const bool viewRefusesWrites = !VirtualProtect(view, 5, PAGE_EXECUTE_READWRITE, &old);
    // A range that runs from readable memory into the no-access page.
    unsigned char* edge = base_ + 2 * kPage - 2;
    const std::string edgeBytes = Bytes(edge, 2);
    // An import stub whose slot cannot be read.
    unsigned char badStub[6] = {0xFF, 0x25};
    // The slot address lies in the no-access page. The stub itself can be read and decoded, but
    // the routine behind it cannot be found.
    uint32_t slot = (uint32_t)(uintptr_t)(base_ + 2 * kPage);
    memcpy(badStub + 2, &slot, 4);
    unsigned char* stub = Put(0x80, std::vector<unsigned char>(badStub, badStub + 6));
    unsigned char* hook = Returns(0x40, 9);
    const unsigned char five[5] = {1, 2, 3, 4, 5};

    EXPECT_FALSE(PatchCode(base_ + 2 * kPage, five, 5)) << "no-access page";
    EXPECT_FALSE(PatchCode(edge, five, 5)) << "partly no-access";
    EXPECT_EQ(Bytes(edge, 2), edgeBytes) << "nothing written of the readable part";
    EXPECT_FALSE(PatchCode(nullptr, five, 5)) << "nil";
    EXPECT_FALSE(PatchCode((void*)0xFFFF0000, five, 5)) << "kernel half";
    EXPECT_FALSE(PatchJump(stub, hook)) << "stub with an unreadable slot";
    EXPECT_EQ(Bytes(stub, 6), Bytes(badStub, 6));
    if (viewRefusesWrites) {
        EXPECT_FALSE(PatchCode(view, five, 5)) << "read-only view";
        EXPECT_EQ(view[0], 0);
    } else {
        ADD_FAILURE() << "the system let a read-only view become writable";
    }
    // Every refusal above has to leave the journal empty, or a later restore would write to places
    // that were never patched.
    EXPECT_TRUE(PatchJournal.empty());
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

// ---- Page protection and threads running through patched code -------------

DWORD ProtectionOf(const void* p) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(p, &mbi, sizeof mbi)) return 0;
    return mbi.Protect;
}

TEST_F(CodePages, PatchedPagesKeepTheirProtectionAfterInstallationAndRemoval) {
    // Page 0 executable and read-only, page 1 executable and writable.
    unsigned char* routine = Returns(0, 5);
    unsigned char* hook = Returns(kPage + 0x40, 9);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(base_, kPage, PAGE_EXECUTE_READ, &old));
    TIntRoutine volatile seven = CompiledSeven;
    const unsigned char five[5] = {1, 2, 3, 4, 5};
    struct {
        const char* label;
        bool (*patch)(unsigned char* routine, unsigned char* base, const void* hook, const unsigned char* five);
        std::vector<const void*> pages;  // whose protection is looked at
    } cases[] = {
        {"a jump on a read-only code page",
         [](unsigned char* r, unsigned char*, const void* h, const unsigned char*) { return PatchJump(r, (void*)h); },
         {routine}},
        {"bytes across a read-only and a writable page",
         [](unsigned char*, unsigned char* b, const void*, const unsigned char* f) {
             return PatchCode(b + kPage - 2, f, 5);
         },
         {base_, base_ + kPage}},
        {"a jump in the program's code section",
         [](unsigned char*, unsigned char*, const void*, const unsigned char*) {
             return PatchJump((void*)CompiledSeven, (void*)Hooked);
         },
         {(const void*)seven}},
    };
    for (const auto& c : cases) {
        std::vector<DWORD> before;
        for (const void* p : c.pages) before.push_back(ProtectionOf(p));
        ASSERT_TRUE(c.patch(routine, base_, hook, five)) << c.label;
        for (size_t i = 0; i < c.pages.size(); ++i)
            EXPECT_EQ(ProtectionOf(c.pages[i]), before[i]) << c.label << ": page " << i << " after installation";
        RestorePatches();
        for (size_t i = 0; i < c.pages.size(); ++i)
            EXPECT_EQ(ProtectionOf(c.pages[i]), before[i]) << c.label << ": page " << i << " after removal";
    }
    EXPECT_EQ(ProtectionOf(routine), (DWORD)PAGE_EXECUTE_READ);
    EXPECT_EQ(Run(routine), 5);
    EXPECT_EQ(seven(), 7);
    ASSERT_TRUE(VirtualProtect(base_, kPage, PAGE_EXECUTE_READWRITE, &old));
}

// Threads that call a routine without pause while its patch is made and
// removed again and again: each call must give the routine's value or the
// hook's, and no thread may fault.
class SpinningThreads : public CodePages {
protected:
    void SetUp() override {
        CodePages::SetUp();
        // The crash reporter's register readers, as the registry's attach
        // starts them: patching reads the held threads' registers through them.
        StartContextReaders();
    }
    struct TSpin {
        const void* Routine;
        volatile LONG Stop;
        volatile LONG Calls;
        volatile LONG Wrong;
    };
    __attribute__((noinline)) static void Pause() {
        for (volatile int i = 0; i < 20; ++i) {
        }
    }
    static DWORD WINAPI Spin(void* p) {
        TSpin& s = *static_cast<TSpin*>(p);
        while (!s.Stop) {
            const int v = Run(s.Routine);
            if (v != 5 && v != 9) InterlockedIncrement(&s.Wrong);
            InterlockedIncrement(&s.Calls);
            Pause();
        }
        return 0;
    }
};

TEST_F(SpinningThreads, PatchesMadeAndRemovedUnderRunningThreadsNeverBreakThem) {
    // "nops": 16 nops before mov eax, 5; ret, overwritten by mov eax, 9; ret
    // and int3s: a thread left inside the nops when the bytes change would go
    // on in the middle of the new code.
    unsigned char* jumpRoutine = Returns(0, 5);
    unsigned char* hook = Returns(0x40, 9);
    std::vector<unsigned char> sled(16, 0x90);
    const unsigned char tail[6] = {0xB8, 5, 0, 0, 0, 0xC3};
    sled.insert(sled.end(), tail, tail + 6);
    unsigned char* sledRoutine = Put(0x80, sled);
    std::vector<unsigned char> replacement = {0xB8, 9, 0, 0, 0, 0xC3};
    replacement.resize(16, 0xCC);
    struct {
        const char* label;
        unsigned char* routine;
        bool jump;  // PatchJump to the hook, else PatchCode of the replacement
    } cases[] = {
        {"a jump at the entry", jumpRoutine, true},
        {"16 bytes over nops", sledRoutine, false},
    };
    const int kThreads = 2, kRounds = 300;
    for (const auto& c : cases) {
        TSpin spin{c.routine, 0, 0, 0};
        HANDLE threads[kThreads];
        for (HANDLE& t : threads) {
            t = CreateThread(nullptr, 0, Spin, &spin, 0, nullptr);
            ASSERT_NE(t, nullptr) << c.label;
        }
        while (spin.Calls < 100) Sleep(1);
        int made = 0;
        for (int round = 0; round < kRounds; ++round) {
            const bool patched = c.jump ? PatchJump(c.routine, hook)
                                        : PatchCode(c.routine, replacement.data(), replacement.size());
            made += patched;
            RestorePatches();
        }
        InterlockedExchange(&spin.Stop, 1);
        EXPECT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 10000), WAIT_OBJECT_0) << c.label;
        for (HANDLE t : threads) CloseHandle(t);
        EXPECT_EQ(spin.Wrong, 0) << c.label;
        EXPECT_EQ(made, kRounds) << c.label << ": every patch was made (the threads were let out of its bytes)";
        EXPECT_EQ(Bytes(c.routine, 6), c.jump ? Bytes(tail, 6) : Bytes(sled.data(), 6)) << c.label;
        EXPECT_TRUE(PatchJournal.empty()) << c.label;
    }
}

// ---- Call sites -----------------------------------------------------------------------

// The code layout of one call-site case: a target routine (returns 1) at
// kTarget, a hook (returns 2) at kHook, the slot for FF 15 at kSlot, and the
// case's routine at kCase.
const size_t kTarget = 0x000, kHook = 0x010, kSlot = 0x020, kCase = 0x100;
// Each placeholder stands for four bytes in the finished code. A pattern therefore cannot contain
// 0xF0 or 0xF1 as ordinary code bytes, because Lay would expand them.
enum : unsigned char { REL = 0xF0, ABS = 0xF1 };  // placeholders: rel32 to the target, address of the slot

class CallSites : public CodePages {
protected:
    // Lays out the case's bytes, resolving the placeholders.
    unsigned char* Lay(const std::vector<unsigned char>& pattern) {
        // The target and the hook are laid out afresh for each case and return different values,
        // so the result of a run tells which of them was reached.
        Returns(kTarget, 1);
        Returns(kHook, 2);
        uint32_t target = (uint32_t)(uintptr_t)(base_ + kTarget);
        memcpy(base_ + kSlot, &target, 4);
        std::vector<unsigned char> code;
        for (unsigned char b : pattern) {
            if (b == REL || b == ABS) {
                // The displacement counts from the end of its own four bytes, and code.size() is
                // where they begin. For E8 REL at the start of the routine the size is 1, so the
                // value is 0x000 - (0x100 + 1 + 4), that is 0xFFFFFEFB.
                uint32_t v = b == ABS ? (uint32_t)(uintptr_t)(base_ + kSlot)
                                      : target - (uint32_t)(uintptr_t)(base_ + kCase + code.size() + 4);
                // Lowest byte first, as the processor reads it: 0xFFFFFEFB becomes FB FE FF FF.
                for (int i = 0; i < 4; ++i) code.push_back((unsigned char)(v >> (8 * i)));
            } else {
                code.push_back(b);
            }
        }
        return Put(kCase, code);
    }
};

TEST_F(CallSites, TheWalkFindsTheFirstTransferToTheTargetBeforeAReturn) {
    struct {
        const char* label;
        std::vector<unsigned char> code;
        // Counted in finished bytes, not in pattern entries. In the last case the first call takes
        // five bytes and the pop one, so the call of the target is found at 6.
        int foundAt;        // offset of the instruction found, -1: none
        int afterRedirect;  // what running the routine gives after RedirectCall (0: not run)
    } cases[] = {
        {"direct call", {0xE8, REL, 0xC3}, 0, 2},
        {"call after other code", {0x90, 0x8B, 0xC0, 0x50, 0x58, 0xE8, REL, 0xC3}, 5, 2},
        {"return before it", {0x31, 0xC0, 0xC3, 0xE8, REL, 0xC3}, -1, 0},
        {"return with stack release before it", {0xC2, 0x04, 0x00, 0xE8, REL, 0xC3}, -1, 0},
        {"repz ret before it", {0xF3, 0xC3, 0xE8, REL, 0xC3}, -1, 0},
        {"call through a slot: found, not redirected", {0xFF, 0x15, ABS, 0xC3}, 0, 1},
        {"jump to it", {0x90, 0xE9, REL}, 1, 2},
        {"conditional jump (0F 84) to it", {0x31, 0xC0, 0x0F, 0x84, REL, 0xC3}, 2, 2},
        {"undecodable bytes before it", {0xFF, 0xFF, 0xE8, REL, 0xC3}, -1, 0},
        {"a call elsewhere first", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xE8, REL, 0xC3}, 6, 0},
    };
    // The conditional jump is really taken when the routine runs: 31 C0 clears EAX and sets the
    // zero flag, so 0F 84 goes to the target, or to the hook after redirection.
    for (const auto& c : cases) {
        unsigned char* routine = Lay(c.code);
        dadAdoVuz::InstructionInfo site{};
        const bool found = FindCallSite(routine, base_ + kTarget, site);
        ASSERT_EQ(found, c.foundAt >= 0) << c.label;
        if (!found) continue;
        EXPECT_EQ(static_cast<unsigned char*>(site.Target), base_ + kTarget) << c.label;
        // TargetSlot points at the operand, not at the instruction. E8 and E9 have one opcode
        // byte, while 0F 84 and FF 15 have two: the conditional jump is found at 2, so its operand
        // lies at 4.
        EXPECT_EQ(site.TargetSlot - routine, c.foundAt + (site.Relative ? (site.Opcode >= 0x0F00 ? 2 : 1) : 2))
            << c.label;
        if (c.afterRedirect == 0) continue;
        // The pattern is shorter than the code, because a placeholder adds three bytes when it is
        // expanded. Six extra bytes cover the whole routine.
        const std::string before = Bytes(routine, c.code.size() + 6);
        RedirectCall(site, base_ + kHook);
        EXPECT_EQ(Run(routine), c.afterRedirect) << c.label;
        if (site.Relative) {
            ASSERT_EQ(PatchJournal.size(), 1u) << c.label;
            EXPECT_EQ(PatchJournal[0].Address, site.TargetSlot) << c.label;
        } else {
            // The operand of FF 15 is the address of a slot and not a displacement, so
            // RedirectCall leaves the instruction and the journal alone, and the routine still
            // returns the target's 1.
            EXPECT_EQ(Bytes(routine, before.size()), before) << c.label << ": nothing written";
            EXPECT_TRUE(PatchJournal.empty()) << c.label;
        }
        RestorePatches();
        EXPECT_EQ(Run(routine), 1) << c.label << ": restored";
    }
}

TEST_F(CallSites, AWalkWithoutAReturnEndsAtUnreadableMemoryOrAfterItsBound) {
    // A tail jump elsewhere, then nops up to the no-access page.
    unsigned char* routine = Put(2 * kPage - 64, {0xE9, 0x00, 0x10, 0x00, 0x00});
    // The 59 nops fill the second page to its last byte. There is no return to stop at, so the
    // walk must notice that the next page cannot be read.
    memset(routine + 5, 0x90, 64 - 5);
    dadAdoVuz::InstructionInfo site{};
    EXPECT_FALSE(FindCallSite(routine, base_ + kTarget, site)) << "ends at the no-access page without a fault";

    // A tail jump, then more instructions than the bound before a call of the target.
    std::vector<unsigned char> code = {0xE9, 0x00, 0x00, 0x00, 0x00};
    // Each nop is one instruction of one byte. Together with the jump in front, more than
    // kMaxCallSiteWalk instructions come before the call.
    code.insert(code.end(), kMaxCallSiteWalk, 0x90);
    code.push_back(0xE8);
    // Taken after the E8 was added, so this is the offset of the displacement, and the next
    // instruction begins four bytes later.
    const size_t call = kCase + code.size();
    uint32_t rel = (uint32_t)(uintptr_t)(base_ + kTarget) - (uint32_t)(uintptr_t)(base_ + call + 4);
    for (int i = 0; i < 4; ++i) code.push_back((unsigned char)(rel >> (8 * i)));
    // The code must end before the no-access page; otherwise the walk could stop there and the
    // bound would not be tested.
    ASSERT_LT(kCase + code.size(), 2 * kPage);
    routine = Put(kCase, code);
    EXPECT_FALSE(FindCallSite(routine, base_ + kTarget, site)) << "beyond the bound";
    // Within the bound it is found (the walk itself goes over jumps).
    code.erase(code.begin() + 5, code.begin() + 5 + kMaxCallSiteWalk / 2);
    routine = Put(kCase, code);
    EXPECT_TRUE(FindCallSite(routine, base_ + kTarget, site)) << "within the bound";
}

// ---- Import tables: fixture images --------------------------------------------------

// A small image in memory: DOS and PE headers, import address tables at
// kIat + 0x40 * n, an import directory at kDir after them, and a no-access
// page after the image.
const uint32_t kDir = 0x200, kIat = 0x140, kOld = 0x11111111, kNew = 0x22222222, kOther = 0x33333333;

class ImportFixture : public ::testing::Test {
public:  // the cases' arrange routines reach in
    void SetUp() override {
        base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(base_, nullptr);
        DWORD old;
        // Directly follows the image, so reading an import table past its end without a check
        // faults at once.
        ASSERT_TRUE(VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old));
        auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base_);
        dos->e_magic = IMAGE_DOS_SIGNATURE;
        // 0x40 is the size of the DOS header, so the PE headers follow it directly. The pages
        // start zeroed, and only the fields set here differ from 0.
        dos->e_lfanew = 0x40;
        nt_ = reinterpret_cast<IMAGE_NT_HEADERS*>(base_ + 0x40);
        nt_->Signature = IMAGE_NT_SIGNATURE;
        nt_->FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
        nt_->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER);
        nt_->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
        nt_->OptionalHeader.SizeOfImage = kPage;
        nt_->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    }
    void TearDown() override { VirtualFree(base_, 0, MEM_RELEASE); }
    // Descriptor i names a library and has import address table firstThunk.
    void Descriptor(int i, uint32_t firstThunk) {
        auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base_ + kDir) + i;
        // The name must not be 0, because an all-zero descriptor marks the end of the list. No
        // name is ever written at 0x300.
        d->Name = 0x300;
        d->FirstThunk = firstThunk;
    }
    void Directory(uint32_t rva, uint32_t size) {
        nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {rva, size};
    }
    // The tables begin at 0x140 and 0x180, each with room for 16 entries. Both lie below the
    // directory at 0x200, and so below its end, which is the limit for a usable FirstThunk.
    uint32_t* Iat(int n) { return reinterpret_cast<uint32_t*>(base_ + kIat + 0x40 * n); }
    void Fill(int n, std::vector<uint32_t> values) {
        // Adds the zero that ends an import address table; Table reads up to the same mark.
        values.push_back(0);
        memcpy(Iat(n), values.data(), values.size() * 4);
    }
    std::vector<uint32_t> Table(int n) {
        std::vector<uint32_t> v;
        for (uint32_t* p = Iat(n); *p; ++p) v.push_back(*p);
        return v;
    }
    HMODULE Module() { return reinterpret_cast<HMODULE>(base_); }
    unsigned char* base_ = nullptr;
    IMAGE_NT_HEADERS* nt_ = nullptr;
};

typedef std::vector<uint32_t> Values;

TEST_F(ImportFixture, EveryMatchingSlotOfEveryDescriptorIsReplaced) {
    Fill(0, {kOther, kOld, kOther, kOld});
    Fill(1, {kOld});
    Descriptor(0, kIat);
    Descriptor(1, kIat + 0x40);
    // Room for the two descriptors and the zero one that ends the list.
    Directory(kDir, 3 * sizeof(IMAGE_IMPORT_DESCRIPTOR));
    PatchImports(Module(), (void*)kOld, (void*)kNew);
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into several macro arguments.
    EXPECT_EQ(Table(0), (Values{kOther, kNew, kOther, kNew}));
    EXPECT_EQ(Table(1), (Values{kNew}));
    // And back again.
    PatchImports(Module(), (void*)kNew, (void*)kOld);
    EXPECT_EQ(Table(0), (Values{kOther, kOld, kOther, kOld}));
}

TEST_F(ImportFixture, SlotsOnAReadOnlyPageAreReplacedAndThePageStaysReadOnly) {
    Fill(0, {kOther, kOld});
    Descriptor(0, kIat);
    Directory(kDir, 2 * sizeof(IMAGE_IMPORT_DESCRIPTOR));
    DWORD old;
    ASSERT_TRUE(VirtualProtect(base_, kPage, PAGE_READONLY, &old));
    PatchImports(Module(), (void*)kOld, (void*)kNew);
    EXPECT_EQ(Table(0), (Values{kOther, kNew}));
    EXPECT_EQ(ProtectionOf(Iat(0)), (DWORD)PAGE_READONLY) << "after the replacement";
    PatchImports(Module(), (void*)kNew, (void*)kOld);
    EXPECT_EQ(Table(0), (Values{kOther, kOld}));
    EXPECT_EQ(ProtectionOf(Iat(0)), (DWORD)PAGE_READONLY) << "after the replacement back";
    ASSERT_TRUE(VirtualProtect(base_, kPage, PAGE_READWRITE, &old));
}

TEST_F(ImportFixture, TablesThatCannotBeWalkedGetNoReplacement) {
    struct {
        const char* label;
        void (*arrange)(ImportFixture&);
        Values first, second;  // the two tables afterwards
    } cases[] = {
        {"FirstThunk beyond the directory's end",
         [](ImportFixture& f) {
             // 0x1140 lies beyond the directory's end at 0x200 + 60 = 0x23C. The second table is
             // expected unchanged although its descriptor is good, so such an address ends the
             // whole walk.
             f.Descriptor(0, kIat + 0x1000);
             f.Descriptor(1, kIat + 0x40);
             f.Directory(kDir, 3 * sizeof(IMAGE_IMPORT_DESCRIPTOR));
         },
         {kOld}, {kOld}},
        {"FirstThunk 0 skips only that descriptor",
         [](ImportFixture& f) {
             // Only FirstThunk is 0, the name is set, so this is not the end mark and the walk
             // goes on to the next descriptor.
             f.Descriptor(0, 0);
             f.Descriptor(1, kIat + 0x40);
             f.Directory(kDir, 0x400);
         },
         {kOld}, {kNew}},
        {"empty import directory",
         [](ImportFixture& f) {
             f.Descriptor(0, kIat);
             f.Directory(0, 0);
         },
         {kOld}, {kOld}},
        {"import directory of size 0",
         [](ImportFixture& f) {
             f.Descriptor(0, kIat);
             f.Directory(kDir, 0);
         },
         {kOld}, {kOld}},
        {"descriptors past the directory's end are not read",
         [](ImportFixture& f) {
             f.Descriptor(0, kIat);
             f.Descriptor(1, kIat + 0x40);  // no terminator within the directory
             // The directory holds exactly one descriptor of 20 bytes. The second stands right
             // behind it in memory, and only the size keeps it from being used.
             f.Directory(kDir, sizeof(IMAGE_IMPORT_DESCRIPTOR));
         },
         {kNew}, {kOld}},
        {"no NT headers",
         [](ImportFixture& f) {
             f.Descriptor(0, kIat);
             f.Directory(kDir, 0x400);
             f.nt_->Signature = 0;
         },
         {kOld}, {kOld}},
        {"a table that runs into unreadable memory",
         [](ImportFixture& f) {
             f.Descriptor(0, kIat + 0x40);
             f.Descriptor(1, kPage - 8);
             // The size puts the directory's end at 0x1200, so the table at 0xFF8 passes the limit
             // and the walk really reaches the edge of the page.
             f.Directory(kDir, 0x1000);
             uint32_t* end = reinterpret_cast<uint32_t*>(f.base_ + kPage - 8);
             end[0] = kOld;
             end[1] = kOther;  // no terminating zero before the no-access page
         },
         {kOld}, {kNew}},
    };
    for (const auto& c : cases) {
        // Clears the descriptors and edge entries of the previous case. The tables lie below kDir
        // and are refilled separately, and the signature is set again because one case destroys
        // it. The case at the page's edge must stay last, since the check after the loop reads
        // what it left.
        memset(base_ + kDir, 0, kPage - kDir);
        nt_->Signature = IMAGE_NT_SIGNATURE;
        Fill(0, {kOld});
        Fill(1, {kOld});
        c.arrange(*this);
        PatchImports(Module(), (void*)kOld, (void*)kNew);
        EXPECT_EQ(Table(0), c.first) << c.label;
        EXPECT_EQ(Table(1), c.second) << c.label;
    }
    // The last case's table was replaced up to the no-access page.
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(base_ + kPage - 8), kNew);
}

TEST_F(ImportFixture, AModuleThatIsGoneIsSkippedAndTheOthersPatched) {
    Fill(0, {kOld});
    Descriptor(0, kIat);
    Directory(kDir, 0x100);
    // Reserved but not committed, so reading a header there faults, as it does after a library has
    // been unloaded. The address cannot be reused by anything else meanwhile.
    unsigned char* gone = static_cast<unsigned char*>(VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(gone, nullptr);
    TLoadedModule a{}, b{};
    a.Base = (uint32_t)(uintptr_t)gone;
    b.Base = (uint32_t)(uintptr_t)base_;
    // The module that is gone comes first, so the test passes only if the list is continued after
    // it.
    PatchImportsOfModules({a, b}, (void*)kOld, (void*)kNew);
    EXPECT_EQ(Table(0), (Values{kNew}));
    VirtualFree(gone, 0, MEM_RELEASE);
}

// ---- Import tables: real libraries ------------------------------------------------

class Importers : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = LoadLibraryA("patch_importer_a.dll");
        b_ = LoadLibraryA("patch_importer_b.dll");
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        callA_ = reinterpret_cast<TIntRoutine>(GetProcAddress(a_, "CallTargetValue"));
        callB_ = reinterpret_cast<TIntRoutine>(GetProcAddress(b_, "CallTargetValue"));
        // The handle is available without loading the library here, because this program imports
        // from it itself.
        real_ = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("patch_target.dll"), "TargetValue"));
        ASSERT_NE(callA_, nullptr);
        ASSERT_NE(callB_, nullptr);
        ASSERT_NE(real_, nullptr);
    }
    void TearDown() override {
        // Puts the imports back even when a test stopped halfway. If nothing is replaced, no slot
        // matches and the calls change nothing. It has to happen while the libraries are still
        // loaded.
        PatchImports(a_, (void*)Replacement, real_);
        PatchImports(b_, (void*)Replacement, real_);
        FreeLibrary(b_);
        FreeLibrary(a_);
    }
    static int Replacement() { return 3; }
    HMODULE a_ = nullptr, b_ = nullptr;
    TIntRoutine callA_ = nullptr, callB_ = nullptr;
    void* real_ = nullptr;
};

TEST_F(Importers, PatchImportsChangesOneLibrarysImportOnly) {
    ASSERT_EQ(callA_(), 1);
    PatchImports(a_, real_, (void*)Replacement);
    EXPECT_EQ(callA_(), 3);
    EXPECT_EQ(callB_(), 1);
    // Each module has its own import slot, and only the first library's was written. The routine's
    // code is unchanged, unlike after PatchJump, which every caller would notice.
    EXPECT_EQ(TargetValue(), 1) << "this program's own import is untouched";
    PatchImports(a_, (void*)Replacement, real_);
    EXPECT_EQ(callA_(), 1);
}

TEST_F(Importers, PatchImportsOfModulesPatchesEveryListedLibrary) {
    std::vector<TLoadedModule> listed;
    for (const TLoadedModule& m : EnumLoadedModules(false))
        if (m.Base == (uint32_t)(uintptr_t)a_ || m.Base == (uint32_t)(uintptr_t)b_) listed.push_back(m);
    // Shows that both libraries were listed; if one were missing, the results below would not say
    // why.
    ASSERT_EQ(listed.size(), 2u);
    PatchImportsOfModules(listed, real_, (void*)Replacement);
    EXPECT_EQ(callA_(), 3);
    EXPECT_EQ(callB_(), 3);
    // This program was filtered out of the list, so its own slot still leads to the real routine.
    EXPECT_EQ(TargetValue(), 1);
    PatchImportsOfModules(listed, (void*)Replacement, real_);
    EXPECT_EQ(callA_(), 1);
    EXPECT_EQ(callB_(), 1);
}

}  // namespace
