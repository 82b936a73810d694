// The walks the crash reporter makes over the real _rtl.bpl at installation,
// done here with ParseCode as it will do them: StartExe's two relative
// transfers (the top-level handler store, the unit initialisation and its
// finalisation call), Halt0's calls of Write0CString and MessageBoxA, and
// LoadPackage's call of InitializePackage.
#include <gtest/gtest.h>
#include <windows.h>

#include "dadAdoVuz.h"

using namespace dadAdoVuz;

namespace {

const int kMaxWalk = 4096;  // instructions; the routines are far shorter

// SetUp loads the package anew for each test and TearDown releases it, so every address a test
// gets from Proc belongs to that one load. When the load fails, the fatal assertion keeps gtest
// from running the test body, so the bodies use rtl_ unchecked.
class RtlWalks : public ::testing::Test {
protected:
    void SetUp() override {
        rtl_ = LoadLibraryA("_rtl.bpl");
        ASSERT_NE(rtl_, nullptr);
    }
    void TearDown() override { FreeLibrary(rtl_); }
    unsigned char* Proc(const char* name) {
        return reinterpret_cast<unsigned char*>(GetProcAddress(rtl_, name));
    }
    // An image is mapped with its module handle as the allocation base, so one VirtualQuery tells
    // whether p lies in the package. Null counts as outside.
    bool InRtl(const void* p) {
        MEMORY_BASIC_INFORMATION mbi;
        return p && VirtualQuery(p, &mbi, sizeof mbi) && mbi.AllocationBase == rtl_;
    }
    // The first instruction of the routine whose target is `target`, before
    // its first return.
    bool FindCallSite(unsigned char* routine, void* target, InstructionInfo& found) {
        // The walk runs straight from one instruction to the next and doesn't follow jumps. Both
        // return forms, C3 and C2 with its operand, end it. After false, found holds just the last
        // instruction tried.
        for (int i = 0; i < kMaxWalk; ++i) {
            if (!ParseCode(routine, found) || found.Opcode == 0xC3 || found.Opcode == 0xC2) return false;
            // Instructions without a target have a null one, so the first test keeps a null target
            // argument from matching them.
            if (found.Target && found.Target == target) return true;
            routine = found.Next;
        }
        return false;
    }
    HMODULE rtl_ = nullptr;
};

TEST_F(RtlWalks, StartExeLeadsToTheHandlerAndTheUnitRoutines) {
    unsigned char* p = Proc("@System@@StartExe$qqrv");
    ASSERT_NE(p, nullptr);
    void* handler = nullptr;
    void* unitInit = nullptr;
    void* unitFinal = nullptr;
    int transfers = 0;
    InstructionInfo info;
    for (int i = 0; i < kMaxWalk && transfers < 2; ++i) {
        if (!ParseCode(p, info) || info.Opcode == 0xC3) break;
        // Only transfers with a four-byte displacement count, so a short jump in StartExe doesn't
        // shift the numbering of the two.
        if (info.Target && info.Relative && info.TargetSize == 4) {
            ++transfers;
            unsigned char* q = static_cast<unsigned char*>(info.Target);
            InstructionInfo inner;
            for (int k = 0; k < kMaxWalk; ++k) {
                if (!ParseCode(q, inner) || inner.Opcode == 0xC3) break;
                // C7 40 04 and a four-byte immediate store that immediate at [eax+4]. The
                // instruction has seven bytes and Next is just past them, so Next[-5] is the
                // displacement 04 and Next - 4 the start of the stored address.
                if (transfers == 1 && inner.Opcode == 0xC7 && inner.ModRm == 0x40 && inner.Next[-5] == 4) {
                    handler = *reinterpret_cast<void**>(inner.Next - 4);
                    break;
                }
                if (transfers == 2 && inner.Target && inner.Opcode == 0xE8 && inner.Relative && inner.TargetSize == 4) {
                    unitFinal = inner.Target;
                    break;
                }
                q = inner.Next;
            }
            if (transfers == 2) unitInit = info.Target;
        }
        // The outer walk goes on after the transfer in StartExe itself; the target was walked with
        // q alone.
        p = info.Next;
    }
    ASSERT_EQ(transfers, 2);
    EXPECT_TRUE(InRtl(handler)) << handler;
    EXPECT_TRUE(InRtl(unitInit)) << unitInit;
    EXPECT_TRUE(InRtl(unitFinal)) << unitFinal;
    // The finalisation is called from the initialisation routine (slot 14's call of slot 15).
    InstructionInfo site;
    // A fresh search from the routine's start must reach the same target, and it leaves in site
    // the first instruction that leads there, whose form is checked next.
    EXPECT_TRUE(FindCallSite(static_cast<unsigned char*>(unitInit), unitFinal, site));
    EXPECT_TRUE(site.Relative);
    EXPECT_EQ(site.TargetSize, 4u);
}

TEST_F(RtlWalks, Halt0CallsTheErrorTextAndTheMessageBox) {
    unsigned char* halt0 = Proc("@System@@Halt0$qqrv");
    void* write0 = Proc("@System@@Write0CString$qqrv");
    ASSERT_NE(halt0, nullptr);
    ASSERT_NE(write0, nullptr);
    void* box = SolveW9xDebugMode(reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("user32.dll"), "MessageBoxA")));
    bool text = false, boxCall = false;
    InstructionInfo info;
    unsigned char* p = halt0;
    // The two calls may come in either order; the walk ends as soon as both were seen.
    for (int i = 0; i < kMaxWalk && !(text && boxCall); ++i) {
        if (!ParseCode(p, info) || info.Opcode == 0xC3 || info.Opcode == 0xC2) break;
        if (info.Target == write0) {
            text = true;
            EXPECT_TRUE(info.Relative && info.TargetSize == 4) << "the text call can be redirected";
        } else if (info.Target) {
            InstructionInfo at;
            // MessageBoxA is reached through a stub: the instruction at the call's target is
            // decoded too, and its own target has to be box.
            if (ParseCode(info.Target, at) && at.Target == box) boxCall = true;
        }
        p = info.Next;
    }
    EXPECT_TRUE(text);
    EXPECT_TRUE(boxCall);
}

TEST_F(RtlWalks, LoadPackageCallsInitializePackage) {
    unsigned char* load = Proc("@Sysutils@LoadPackage$qqrx17System@AnsiString");
    void* init = Proc("@Sysutils@InitializePackage$qqrui");
    ASSERT_NE(load, nullptr);
    ASSERT_NE(init, nullptr);
    InstructionInfo site;
    // Fatal, because site describes no call when the search fails.
    ASSERT_TRUE(FindCallSite(load, init, site));
    EXPECT_TRUE(site.Relative);
    EXPECT_EQ(site.TargetSize, 4u);
}

TEST_F(RtlWalks, EveryExportedRoutineCanBeAnalysed) {
    for (const char* name : {"@System@@StartExe$qqrv", "@System@@Halt0$qqrv", "@System@@DoneExcept$qqrv",
                             "@Sysutils@LoadPackage$qqrx17System@AnsiString"}) {
        const TFunctionInfo f = ParseFunction(Proc(name));
        EXPECT_TRUE(f.Valid) << name;
        EXPECT_GT(f.CodeLen, 0u) << name;
    }
}

}  // namespace
