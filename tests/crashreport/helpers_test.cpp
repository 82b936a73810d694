// Class names and messages of exception objects, as reports and boxes show them.
#include <gtest/gtest.h>
#include <windows.h>
#include "Sysutils.h"
#include "process/CrashHelpers.h"
#include "zivOzedo.h"

// Test classes of this program: one not derived from Exception, one whose
// name differs from "Exception" only in letter case, one derived twice.
ORQ_CLASS_VAR(, Test_TPlain);
struct TPlain : System::TObject { ORQ_CLASS(TPlain, System::TObject, Test_TPlain); };
ORQ_IMPLEMENT_CLASS(TPlain, Test_TPlain);
ORQ_CLASS_VAR(, Test_EXCEPTION);
// Message is there to tell two results apart: the table below expects the class name "EXCEPTION"
// for this object, not the "x" held here.
struct EXCEPTION : System::TObject { ORQ_CLASS(EXCEPTION, System::TObject, Test_EXCEPTION); std::string Message = "x"; };
ORQ_IMPLEMENT_CLASS(EXCEPTION, Test_EXCEPTION);
ORQ_CLASS_VAR(, Test_EMine);
struct EMine : Sysutils::EAbort { ORQ_CLASS(EMine, Sysutils::EAbort, Test_EMine); using EAbort::EAbort; };
ORQ_IMPLEMENT_CLASS(EMine, Test_EMine);

namespace {
// Frees the object when the test's scope ends. Keep it as a plain local: a copy would hold the
// same pointer and free the object a second time.
template <class T> struct Owned {
    T* obj;
    explicit Owned(T* o) : obj(o) {}
    ~Owned() { System::Free(obj); }
};
}  // namespace

TEST(InheritsFromName, WalksTheClassAndItsAncestorsWithExactLetterCase) {
    Owned<EMine> e(System::Create<EMine>("m"));
    EXPECT_TRUE(InheritsFromName(e.obj, "EMine"));
    EXPECT_TRUE(InheritsFromName(e.obj, "EAbort"));
    EXPECT_TRUE(InheritsFromName(e.obj, "Exception"));
    EXPECT_TRUE(InheritsFromName(e.obj, "TObject"));
    // EAbort is an ancestor of EMine, so this is false only because the letter case differs.
    EXPECT_FALSE(InheritsFromName(e.obj, "eabort"));
    EXPECT_FALSE(InheritsFromName(e.obj, "TBrolvexError"));
    // A null object has no class to walk, and the answer is false even for the root class.
    EXPECT_FALSE(InheritsFromName(nullptr, "TObject"));
    Owned<EXCEPTION> other(System::Create<EXCEPTION>());
    EXPECT_FALSE(InheritsFromName(other.obj, "Exception"));
}

TEST(GetExceptMessage, MessagesOfExceptionsElseTheClassName) {
    struct Case { const char* label; System::TObject* obj; const char* expected; };
    // The two line breaks and the tab go without a space in their place, so "linha 2\tfim!!" ends
    // as "linha 2fim!!". The closing exclamation marks stay.
    Sysutils::Exception* lines = System::Create<Sysutils::Exception>("linha 1\r\nlinha 2\tfim!!");
    // All four characters are below the space, so nothing is left of the text and the result is
    // "Unknown", as for the empty message.
    Sysutils::Exception* controls = System::Create<Sysutils::Exception>("\r\n\x01\x1f");
    Sysutils::Exception* empty = System::Create<Sysutils::Exception>("");
    zivOzedo::ZovUravadedo* z = zivOzedo::CreateZovUravadedo("Runtime error 217 at 0040A1B2");
    TPlain* plain = System::Create<TPlain>();
    EXCEPTION* upper = System::Create<EXCEPTION>();
    const Case cases[] = {
        {"line breaks removed", lines, "linha 1linha 2fim!!"},
        {"only control characters", controls, "Unknown"},
        {"empty message", empty, "Unknown"},
        {"ZovUravadedo", z, "Runtime error 217 at 0040A1B2"},
        {"not an Exception", plain, "TPlain"},
        {"named like Exception in capitals", upper, "EXCEPTION"},
        {"nil", nullptr, "Unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetExceptMessage(c.obj), c.expected) << c.label;
    // The table holds plain pointers, so the objects are freed here, after the last comparison.
    // The null entry needs no release and is not listed.
    for (System::TObject* o : {(System::TObject*)lines, (System::TObject*)controls, (System::TObject*)empty,
                               (System::TObject*)z, (System::TObject*)plain, (System::TObject*)upper})
        System::Free(o);
}

TEST(GetExceptClass, NameOrUnknown) {
    Owned<EMine> e(System::Create<EMine>("m"));
    EXPECT_EQ(GetExceptClass(e.obj), "EMine");
    EXPECT_EQ(GetExceptClass(nullptr), "Unknown");
}

TEST(ExceptionObjectHelpers, AnUnreadableObjectIsTakenAsNone) {
    // A reserved, uncommitted page: every read of it faults.
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    System::TObject* bogus = (System::TObject*)page;
    EXPECT_FALSE(InheritsFromName(bogus, "TObject"));
    EXPECT_EQ(GetExceptClass(bogus), "Unknown");
    EXPECT_EQ(GetExceptMessage(bogus), "Unknown");
    // An object whose class reference points nowhere.
    void* fake[2] = {page, nullptr};
    // The object itself can be read, being an array on the stack. Its first word, the class
    // reference, leads to the reserved page, so the fault comes one step later than with bogus.
    EXPECT_EQ(GetExceptClass((System::TObject*)fake), "Unknown");
    // MEM_RELEASE takes a size of 0 and the address VirtualAlloc returned, and gives back the
    // whole reservation.
    VirtualFree(page, 0, MEM_RELEASE);
}
