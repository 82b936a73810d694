// Raising and guarding: nesting of try/except and try/finally, the raise
// list, re-raising, and system exceptions turned into objects.
#include <gtest/gtest.h>
#include "Sysconst.h"
#include "Sysutils.h"

using Sysutils::Exception;

namespace {
// Steps append their names here, so one string comparison checks both which parts ran and in what
// order. It outlives a test, hence the clear() at the start of each test that uses it. Being at
// namespace scope, it can be reached from lambdas without captures.
std::string trail;

// Kept out of line so that the raise happens in a called function and unwinding has a real frame
// to cross.
__attribute__((noinline)) void RaiseMessage(const char* text) { Sysutils::RaiseNew<Exception>(text); }

// Reads the text of a caught object. An object that is not an Exception gives a marker text, so a
// wrong class shows up as a failed comparison instead of a null access.
std::string MessageOf(System::TObject* e) {
    auto* x = System::As<Exception>(e);
    return x ? x->Message : std::string("(no Exception)");
}
}  // namespace

TEST(TryExcept, BodyWithoutRaiseSkipsTheHandler) {
    trail.clear();
    bool raised = System::TryExcept([] { trail += "body;"; }, [](System::TObject*) { trail += "handler;"; });
    EXPECT_FALSE(raised);
    EXPECT_EQ(trail, "body;");
    // Leaving the guard without a raise must not leave a frame on the raise list either.
    EXPECT_EQ(System_RaiseList(), nullptr);
}

TEST(TryExcept, NestedFinallyPartsRunBeforeTheHandlerInnermostFirst) {
    trail.clear();
    bool raised = System::TryExcept(
        [] {
            // The raise leaves the inner body at once, so "not reached;" must be missing from the
            // trail. Unwinding then runs the inner finally, the outer finally and at last the
            // handler, which still finds the message "boom" intact.
            System::TryFinally(
                [] {
                    System::TryFinally([] { trail += "raise;"; RaiseMessage("boom"); trail += "not reached;"; },
                                       [] { trail += "inner finally;"; });
                },
                [] { trail += "outer finally;"; });
        },
        [](System::TObject* e) { trail += "handler " + MessageOf(e) + ";"; });
    EXPECT_TRUE(raised);
    EXPECT_EQ(trail, "raise;inner finally;outer finally;handler boom;");
}

TEST(TryExcept, FinallyRunsOnTheNormalPathToo) {
    trail.clear();
    System::TryFinally([] { trail += "body;"; }, [] { trail += "finally;"; });
    EXPECT_EQ(trail, "body;finally;");
}

TEST(TryExcept, RaiseListHoldsTheExceptionOnlyWhileTheHandlerRuns) {
    // Filled in by the handler and checked after the guard. Both start out null, so a handler that
    // never ran fails the checks below.
    System::TRaiseFrame seen = {};
    void* raiseAddr = nullptr;
    System::TryExcept(
        [&] {
            auto* e = System::Create<Exception>("x");
            System_Raise(e);
        },
        [&](System::TObject* e) {
            System::TRaiseFrame* f = System_RaiseList();
            // A failed ASSERT returns from this lambda only; the test body goes on to its own
            // checks after the guard.
            ASSERT_NE(f, nullptr);
            // Copied by value, because the frame is off the raise list once the handler has ended.
            seen = *f;
            raiseAddr = f->ExceptAddr;
            EXPECT_EQ(f->ExceptObject, e);
            EXPECT_EQ(System_ExceptObject(), e);
            // The system's exception record must agree with the frame: parameter 0 repeats the
            // raise address and parameter 1 the object.
            ASSERT_NE(f->ExceptionRecord, nullptr);
            EXPECT_EQ(f->ExceptionRecord->ExceptionCode, 0x0EEDFADEu);
            EXPECT_EQ(f->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE, (DWORD)EXCEPTION_NONCONTINUABLE);
            EXPECT_EQ(f->ExceptionRecord->ExceptionInformation[1], (ULONG_PTR)e);
            EXPECT_EQ(f->ExceptionRecord->ExceptionInformation[0], (ULONG_PTR)f->ExceptAddr);
        });
    EXPECT_NE(seen.ExceptObject, nullptr);
    EXPECT_NE(raiseAddr, nullptr);
    EXPECT_EQ(System_RaiseList(), nullptr);
}

TEST(TryExcept, NestedHandlersStackOnTheRaiseList) {
    std::vector<std::string> inner;
    System::TryExcept([] { RaiseMessage("outer"); },
                      [&](System::TObject*) {
                          System::TryExcept([] { RaiseMessage("inner"); },
                                            [&](System::TObject*) {
                                                // Walks from the newest frame to the oldest, which
                                                // gives "inner" before "outer" while both handlers
                                                // are active.
                                                for (auto* f = System_RaiseList(); f; f = f->Next)
                                                    inner.push_back(MessageOf(f->ExceptObject));
                                            });
                          // With the inner guard finished its frame is gone, and the outer
                          // exception is the current one again.
                          EXPECT_EQ(MessageOf(System_ExceptObject()), "outer");
                      });
    EXPECT_EQ(inner, (std::vector<std::string>{"inner", "outer"}));
    EXPECT_EQ(System_RaiseList(), nullptr);
}

TEST(TryExcept, ReraiseKeepsObjectAndAddress) {
    System::TObject* first = nullptr;
    void* firstAddr = nullptr;
    System::TObject* second = nullptr;
    void* secondAddr = nullptr;
    System::TryExcept(
        [&] {
            System::TryExcept([] { RaiseMessage("again"); },
                              [&](System::TObject* e) {
                                  // Object and address are noted before the re-raise, since
                                  // System_Reraise leaves this handler and control continues in
                                  // the outer one.
                                  first = e;
                                  firstAddr = System_RaiseList()->ExceptAddr;
                                  System_Reraise();
                              });
        },
        [&](System::TObject* e) {
            second = e;
            secondAddr = System_RaiseList()->ExceptAddr;
            EXPECT_EQ(MessageOf(e), "again");   // not freed on the way
            // The re-raised exception must take the place of the inner frame, not stack on top of
            // it.
            EXPECT_EQ(System_RaiseList()->Next, nullptr);
        });
    // Only the pointer values are compared here; the object itself is no longer read once the
    // outer guard has ended.
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstAddr, secondAddr);
}

// Declared ahead of TMarked, because ORQ_CLASS inside the class names this variable.
ORQ_CLASS_VAR(, Test_TMarked);
namespace {
// Counts the destructor runs of TMarked. It keeps its value from one test to the next, so a test
// that reads it sets it to zero first.
int freedMarks;
struct TMarked : Exception {
    ORQ_CLASS(TMarked, Exception, Test_TMarked);
    using Exception::Exception;
    ~TMarked() { ++freedMarks; }
};
}  // namespace
ORQ_IMPLEMENT_CLASS(TMarked, Test_TMarked);

TEST(TryExcept, NewExceptionFromAHandlerFreesTheOldOne) {
    freedMarks = 0;
    std::string caught;
    System::TryExcept(
        [] {
            System::TryExcept([] { Sysutils::RaiseNew<TMarked>("old"); },
                              [](System::TObject*) { RaiseMessage("new"); });
        },
        [&](System::TObject* e) {
            caught = MessageOf(e);
            // Checked inside the outer handler: the old object must be gone by the time the new
            // one arrives, not merely by the end of the test. The new exception is a plain
            // Exception and does not count, so the total stays at 1 after the guard too.
            EXPECT_EQ(freedMarks, 1);
            EXPECT_EQ(System_RaiseList()->Next, nullptr);
        });
    EXPECT_EQ(caught, "new");
    EXPECT_EQ(freedMarks, 1);
}

TEST(TryExcept, DoneExceptFreesTheObjectUnlessAcquired) {
    freedMarks = 0;
    System::TryExcept([] { Sysutils::RaiseNew<TMarked>("a"); }, [](System::TObject*) {});
    EXPECT_EQ(freedMarks, 1);
    System::TObject* kept = nullptr;
    // Acquiring the object moves its ownership to the test. The guard then leaves it alone, the
    // count stays at 1 and the message can still be read outside; System::Free brings the count to
    // 2.
    System::TryExcept([] { Sysutils::RaiseNew<TMarked>("b"); },
                      [&](System::TObject*) { kept = System_AcquireExceptionObject(); });
    EXPECT_EQ(freedMarks, 1);
    EXPECT_EQ(MessageOf(kept), "b");
    System::Free(kept);
    EXPECT_EQ(freedMarks, 2);
}

// ---- System exceptions -------------------------------------------------------
namespace {
// One row of the mapping table. cls points to the class variable and message to the resource
// record, and both are resolved only when a row is compared.
struct SystemCase {
    const char* label;
    DWORD code;
    System::TClass* cls;
    const TResStringRec* message;
};

std::string Text(const TResStringRec& r) { return System_LoadResString(&r); }

// Raises the bare code with no parameters, so class and message can depend on the code alone.
__attribute__((noinline)) void Raise(DWORD code) { RaiseException(code, 0, 0, nullptr); }
}  // namespace

TEST(SystemExceptions, EachCodeBecomesItsClassWithItsMessage) {
    // Several codes share a class: denormal and float underflow both give EUnderflow, while
    // inexact, invalid op and stack check all give EInvalidOp. The stack overflow row only raises
    // the code; no stack is used up, and the real overflow has a test of its own below.
    const SystemCase cases[] = {
        {"array bounds", 0xC000008C, &Sysutils_ERangeError, &Sysconst_SRangeError},
        {"denormal", 0xC000008D, &Sysutils_EUnderflow, &Sysconst_SUnderflow},
        {"float divide", 0xC000008E, &Sysutils_EZeroDivide, &Sysconst_SZeroDivide},
        {"inexact", 0xC000008F, &Sysutils_EInvalidOp, &Sysconst_SInvalidOp},
        {"invalid op", 0xC0000090, &Sysutils_EInvalidOp, &Sysconst_SInvalidOp},
        {"float overflow", 0xC0000091, &Sysutils_EOverflow, &Sysconst_SOverflow},
        {"stack check", 0xC0000092, &Sysutils_EInvalidOp, &Sysconst_SInvalidOp},
        {"float underflow", 0xC0000093, &Sysutils_EUnderflow, &Sysconst_SUnderflow},
        {"int divide", 0xC0000094, &Sysutils_EDivByZero, &Sysconst_SDivByZero},
        {"int overflow", 0xC0000095, &Sysutils_EIntOverflow, &Sysconst_SIntOverflow},
        {"privileged", 0xC0000096, &Sysutils_EPrivilege, &Sysconst_SPrivilege},
        {"stack overflow", 0xC00000FD, &Sysutils_EStackOverflow, &Sysconst_SStackOverflow},
        {"control-c", 0xC000013A, &Sysutils_EControlC, &Sysconst_SControlC},
    };
    for (const SystemCase& c : cases) {
        // Fresh for every row, so a row that raises nothing cannot pass on the values of the row
        // before.
        std::string cls, message;
        DWORD recorded = 0;
        bool raised = System::TryExcept([&] { Raise(c.code); },
                                        [&](System::TObject* e) {
                                            cls = e->ClassName();
                                            message = MessageOf(e);
                                            auto* x = System::As<Sysutils::EExternal>(e);
                                            // Stays 0 when the object is no EExternal or has no
                                            // record, and the comparison with the row's code then
                                            // fails.
                                            if (x && x->ExceptionRecord) recorded = x->ExceptionRecord->ExceptionCode;
                                        });
        EXPECT_TRUE(raised) << c.label;
        EXPECT_EQ(cls, System_TObject_ClassName(*c.cls)) << c.label;
        EXPECT_EQ(message, Text(*c.message)) << c.label;
        // The expected text comes from the same resources as the message, so two empty strings
        // would count as equal without this check.
        EXPECT_FALSE(message.empty()) << c.label;
        EXPECT_EQ(recorded, c.code) << c.label;
    }
}

TEST(SystemExceptions, OtherCodesBecomeEExternalExceptionWithTheCode) {
    std::string cls, message;
    System::TryExcept([] { Raise(0xE0001234); },
                      [&](System::TObject* e) { cls = e->ClassName(); message = MessageOf(e); });
    EXPECT_EQ(cls, "EExternalException");
    // The code is appended in hexadecimal without a prefix: 0xE0001234 ends the text as E0001234.
    EXPECT_EQ(message, "Exce\xe7\xe3o externa E0001234");
}

namespace {
volatile uintptr_t nil = 0;   // read at run time: the compiler must not see the fault coming
__attribute__((noinline)) void ReadNull() { (void)*reinterpret_cast<volatile int*>(nil); }
// An address in the low range that Windows keeps unmapped. Being other than zero, it also shows
// the number base of the message: 0x10 must appear as 10, not 16.
volatile uintptr_t sixteen = 0x10;
__attribute__((noinline)) void WriteLow() { *reinterpret_cast<volatile int*>(sixteen) = 1; }
// Written in assembly because a division by zero in C++ is undefined and could be optimized away.
// cltd extends the 1 in eax into edx, which forms the dividend for idivl.
__attribute__((noinline)) void DivideByZero() {
    __asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
// hlt is reserved for kernel mode, so executing it in a program raises the privileged instruction
// exception.
__attribute__((noinline)) void Privileged() { __asm__ volatile("hlt"); }
// x87 division by zero with that exception unmasked; the guard clears the
// pending exception, the control word is put back afterwards.
__attribute__((noinline)) void FloatDivideByZero() {
    // Clearing bit 2, the zero-divide mask, turns 0x037F into 0x037B. The x87 unit reports an
    // unmasked exception at the next waiting instruction, so the division only marks it and the
    // fstpl after it faults.
    unsigned short cw = 0x037F & ~0x0004;
    volatile double one = 1.0, zero = 0.0;
    __asm__ volatile("fldcw %0\n\tfldl %1\n\tfdivl %2\n\tfstpl %1\n\tfwait" : : "m"(cw), "m"(one), "m"(zero));
}
}  // namespace

TEST(SystemExceptions, RealFaultsAreCaught) {
    struct Case { const char* label; void (*fault)(); const char* cls; const char* message; };
    // %p stands for the fault address, known only at run time and filled in below. The literal is
    // split after \xf3 because the d of "dulo" would otherwise be read as another hex digit. The
    // module name in the texts ties the test to an executable called rtl_exceptions.exe.
    const Case cases[] = {
        {"read nil", [] { ReadNull(); }, "EAccessViolation",
         "Viola\xe7\xe3o de acesso no endere\xe7o %p no m\xf3" "dulo 'rtl_exceptions.exe'. Leitura do endere\xe7o 0"},
        {"write", [] { WriteLow(); }, "EAccessViolation",
         "Viola\xe7\xe3o de acesso no endere\xe7o %p no m\xf3" "dulo 'rtl_exceptions.exe'. Escrita do endere\xe7o 10"},
        {"divide", [] { DivideByZero(); }, "EDivByZero", "Divis\xe3o por zero"},
        {"privileged", [] { Privileged(); }, "EPrivilege", "Instru\xe7\xe3o privilegiada"},
        {"float divide", [] { FloatDivideByZero(); }, "EZeroDivide", "Divis\xe3o de ponto flutuante por zero"},
    };
    for (const Case& c : cases) {
        std::string cls, message, address;
        System::TryExcept(c.fault, [&](System::TObject* e) {
            cls = e->ClassName();
            message = MessageOf(e);
            char hex[16];
            // Upper-case hexadecimal without leading zeros, the form the message uses for its
            // addresses.
            wsprintfA(hex, "%X", (unsigned)(uintptr_t)System_RaiseList()->ExceptAddr);
            address = hex;
        });
        std::string expected = c.message;
        size_t at = expected.find("%p");
        // Rows without an address have no %p and are compared as they stand.
        if (at != std::string::npos) expected.replace(at, 2, address);
        unsigned short standard = 0x037F;
        // The float row leaves its exception unmasked. Clearing the flags and loading 0x037F
        // before the checks keeps later floating-point code from faulting.
        __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(standard));
        EXPECT_EQ(cls, c.cls) << c.label;
        EXPECT_EQ(message, expected) << c.label;
    }
}

// A float exception that was caught leaves no exception pending in the x87
// status word: with it pending, the next waiting x87 instruction (here the
// fwait after the handler, with the exception still unmasked) would fault
// again, far from the division. The guard's own clearing is what is tested,
// so the status word is read before anything else touches the unit.
TEST(SystemExceptions, CaughtFloatExceptionLeavesNonePending) {
    // Starting with all bits set makes the flag checks fail if a value is never read.
    unsigned short inHandler = 0xFFFF, afterwards = 0xFFFF;
    bool caught = System::TryExcept([] { FloatDivideByZero(); }, [&](System::TObject*) {
        unsigned short sw;
        // fnstsw is a non-waiting instruction: it reads the status word without itself setting off
        // a pending exception.
        __asm__ volatile("fnstsw %0" : "=m"(sw));
        inHandler = sw;
    });
    // The division's exception is still unmasked here, so a flag left behind would make this fwait
    // raise and the second guard return true.
    bool faultedAgain = System::TryExcept([] { __asm__ volatile("fwait"); }, [](System::TObject*) {});
    __asm__ volatile("fnstsw %0" : "=m"(afterwards));
    unsigned short standard = 0x037F;
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(standard));
    EXPECT_TRUE(caught);
    // Exception flags (bits 0-5), the stack fault (6) and the summary (7).
    EXPECT_EQ(inHandler & 0xFF, 0) << std::hex << inHandler;
    EXPECT_FALSE(faultedAgain);
    EXPECT_EQ(afterwards & 0xFF, 0) << std::hex << afterwards;
}

namespace {
volatile int depthSink;
volatile int depthLimit = 0x7FFFFFFF;   // out of the compiler's sight: the recursion has an end on paper

// Recursion with a page of locals a level: ends in a stack overflow.
__attribute__((noinline)) int Deeper(int n) {
    // At least 4096 bytes a level, so the 256 KB stack of the test's thread holds fewer than 64
    // levels.
    volatile char page[4096];
    page[0] = (char)n;
    depthSink = page[0];
    if (n >= depthLimit) return 0;
    // Adding to the result after the call keeps the recursion from being turned into a loop, which
    // would never use up the stack.
    return Deeper(n + 1) + page[100];
}

// Filled in by the overflowing thread and read by the test once that thread has ended, so it needs
// no lock.
struct TOverflowSeen {
    std::string cls, message;
    bool handlerReturned;
};

DWORD WINAPI OverflowThread(void* p) {
    auto* seen = static_cast<TOverflowSeen*>(p);
    System::TryExcept([] { Deeper(0); }, [&](System::TObject* e) {
        seen->cls = e->ClassName();
        seen->message = MessageOf(e);
    });
    // Set after the guard, not in the handler: it shows that control came back to the thread's
    // function. An empty cls would tell that nothing was caught.
    seen->handlerReturned = true;
    return 0;
}
}  // namespace

// The handler runs on what is left of the overflowed stack, after the frames
// of the recursion were unwound: the thread goes on and ends normally. (Its
// own thread, so that the test thread's stack keeps its guard page.)
TEST(SystemExceptions, StackOverflowIsCaughtAndTheThreadGoesOn) {
    TOverflowSeen seen{"", "", false};
    // The flag makes 256 KB the reserved size of the stack instead of the committed one, so the
    // overflow comes soon.
    HANDLE t = CreateThread(nullptr, 256 * 1024, OverflowThread, &seen, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    // Starts at 1 so that an exit code that could not be read does not pass for the expected 0.
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(seen.handlerReturned);
    EXPECT_EQ(seen.cls, "EStackOverflow");
    EXPECT_EQ(seen.message, "Estouro de pilha");
}

TEST(SystemExceptions, AccessViolationOutsideAnyModuleUsesTheShortText) {
    // A record made by hand is enough, since only the formatting is tested and nothing is raised.
    // Parameter 0 is 1 for a write, giving "Escrita", and parameter 1 is the address written to.
    // No module is expected at 0x12345, so the text leaves out the module part.
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    r.ExceptionAddress = reinterpret_cast<void*>(0x12345);
    r.NumberParameters = 2;
    r.ExceptionInformation[0] = 1;
    r.ExceptionInformation[1] = 0xABCDEF;
    EXPECT_EQ(Sysutils_FormatAccessViolation(&r),
              "Viola\xe7\xe3o de acesso no endere\xe7o 12345. Escrita do endere\xe7o ABCDEF");
}

TEST(SystemExceptions, WithoutExceptObjProcSystemExceptionsPassGuards) {
    // The hook is global and the mapping of system exceptions depends on it, so it is saved here
    // and put back before the checks.
    auto saved = System_ExceptObjProc;
    System_ExceptObjProc = nullptr;
    bool innerCaught = false, outerCaught = false;
    // The outer guard is the system's own vectored-free way: a raised object
    // still gets caught, a system exception without a mapping does not.
    System::TryExcept([&] { System::TryExcept([] { RaiseMessage("still caught"); },
                                              [&](System::TObject*) { innerCaught = true; }); },
                      [&](System::TObject*) { outerCaught = true; });
    System_ExceptObjProc = saved;
    EXPECT_TRUE(innerCaught);
    // The inner guard handles the raised object completely, so nothing may reach the outer one.
    EXPECT_FALSE(outerCaught);
}

TEST(SystemExceptions, ThreadNamingExceptionKeepsItsParametersInTheObject) {
    const char* name = "worker";
    // The parameters of the Visual C++ thread-naming convention: the type 0x1000, a pointer to the
    // name, the thread id, where all bits set means the calling thread, and flags.
    ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), 0xFFFFFFFF, 0};
    std::string cls;
    ULONG_PTR seen[4] = {};
    DWORD count = 0;
    System::TryExcept([&] { RaiseException(0x406D1388, 0, 4, info); },
                      [&](System::TObject* e) {
                          cls = e->ClassName();
                          auto* x = System::As<Sysutils::EExternal>(e);
                          // Leaving early keeps count and seen at zero, so a missing record fails
                          // the checks below instead of being dereferenced.
                          if (!x || !x->ExceptionRecord) return;
                          count = x->ExceptionRecord->NumberParameters;
                          // Copied inside the handler, because the guard frees the object, and
                          // with it access to its record, when the handler ends.
                          for (int i = 0; i < 4; ++i) seen[i] = x->ExceptionRecord->ExceptionInformation[i];
                      });
    EXPECT_EQ(cls, "EExternalException");
    EXPECT_EQ(count, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], info[i]) << i;
}

// A record whose end lies on a page that cannot be read: making its object
// copies the whole record, and that copy faults inside the making.
struct TTornRecord {
    char* Pages = nullptr;
    EXCEPTION_RECORD* Record = nullptr;
    TTornRecord(DWORD code) {
        Pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(Pages + 0x1000, 0x1000, PAGE_NOACCESS, &old);
        // Code, flags, chain, address and count readable; the parameters not.
        Record = reinterpret_cast<EXCEPTION_RECORD*>(Pages + 0x1000 - offsetof(EXCEPTION_RECORD, ExceptionInformation));
        Record->ExceptionCode = code;
        Record->ExceptionFlags = 0;
        Record->ExceptionRecord = nullptr;
        Record->ExceptionAddress = reinterpret_cast<void*>(0x4010);
        Record->NumberParameters = 0;
    }
    ~TTornRecord() { VirtualFree(Pages, 0, MEM_RELEASE); }
};

TEST(SystemExceptions, AMakingThatFaultsGivesNoObjectAndTellsWhere) {
    for (DWORD code : {(DWORD)EXCEPTION_INT_DIVIDE_BY_ZERO, (DWORD)EXCEPTION_ACCESS_VIOLATION, (DWORD)0xE0000042u}) {
        SCOPED_TRACE(code);
        TTornRecord torn(code);
        System::TExceptionRegistration* head;
        __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
        EXPECT_EQ(Sysutils_GetExceptionObject(torn.Record), nullptr);
        void* fault = Sysutils_ExceptionObjectFault();
        EXPECT_NE(fault, nullptr);
        // The address is code: the instruction that faulted while making.
        MEMORY_BASIC_INFORMATION info;
        ASSERT_TRUE(VirtualQuery(fault, &info, sizeof info));
        EXPECT_TRUE(info.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY));
        // The guard of the making is off the chain again.
        System::TExceptionRegistration* after;
        __asm__ volatile("movl %%fs:0, %0" : "=r"(after));
        EXPECT_EQ(after, head);
        // The next making on this thread is an ordinary one.
        EXCEPTION_RECORD whole = {};
        whole.ExceptionCode = code;
        whole.ExceptionAddress = torn.Record->ExceptionAddress;
        System::TObject* obj = Sysutils_GetExceptionObject(&whole);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(Sysutils_ExceptionObjectFault(), nullptr);
        System::Free(obj);
    }
}
