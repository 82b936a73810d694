// zivOzedo: ZovUravadedo as a run-time library exception; InitTryExceptFinally;
// the entries of the units that are only initialised.
#include <gtest/gtest.h>
#include <string>
#include "Sysutils.h"
#include "dirAvaZuru.h"
#include "rurUzi.h"
#include "vuzAzore.h"
#include "zivOzedo.h"

using zivOzedo::ZovUravadedo;

namespace {
__attribute__((noinline)) void RaiseZov(const char* text) { System::Raise(zivOzedo::CreateZovUravadedo(text)); }

// The parent's name as a module that did not create the class reads it: the
// class header's parent variable, then that class's name.
std::string ParentName(System::TClass cls) { return System_TObject_ClassName(System_TObject_ClassParent(cls)); }
}  // namespace

// First in this program: nothing has called InitTryExceptFinally yet.
TEST(InitTryExceptFinally, MarksTheRunTimeGuardsReady) {
    EXPECT_FALSE(vuzAzore::TryExceptFinallyReady());
    vuzAzore::InitTryExceptFinally();
    EXPECT_TRUE(vuzAzore::TryExceptFinallyReady());
    vuzAzore::InitTryExceptFinally();
    EXPECT_TRUE(vuzAzore::TryExceptFinallyReady());
}

TEST(ZovUravadedo, NameParentAndMessage) {
    const std::string texts[] = {"Runtime error 216 at 00401234", "", std::string("a\0b\xe7", 4)};
    for (const std::string& text : texts) {
        ZovUravadedo* e = zivOzedo::CreateZovUravadedo(text);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(zivOzedo_ZovUravadedo, e->ClassType);
        EXPECT_EQ("ZovUravadedo", e->ClassName());
        EXPECT_EQ("Exception", ParentName(e->ClassType));
        EXPECT_TRUE(System::Is<Sysutils::Exception>(e));
        EXPECT_FALSE(System::Is<Sysutils::EExternal>(e));
        EXPECT_EQ(text, e->Message);
        // The message where other modules read it: right after the class reference.
        EXPECT_EQ(text, *reinterpret_cast<const std::string*>(reinterpret_cast<const char*>(e) + 4));
        System::Free(e);
    }
    // Made on this side of the package boundary, it is the same class.
    auto* own = System::Create<ZovUravadedo>("local");
    EXPECT_EQ(zivOzedo_ZovUravadedo, own->ClassType);
    EXPECT_EQ("local", own->Message);
    System::Free(own);
}

TEST(ZovUravadedo, RaisedAndCaughtTheRunTimeLibrarysWay) {
    std::string className, message;
    bool isException = false;
    const bool raised = System::TryExcept([] { RaiseZov("texto do erro"); },
                                          [&](System::TObject* e) {
                                              className = e->ClassName();
                                              isException = System::Is<Sysutils::Exception>(e);
                                              if (auto* z = System::As<ZovUravadedo>(e)) message = z->Message;
                                          });
    EXPECT_TRUE(raised);
    EXPECT_EQ("ZovUravadedo", className);
    EXPECT_TRUE(isException);
    EXPECT_EQ("texto do erro", message);
    EXPECT_EQ(nullptr, System_RaiseList());
}

TEST(InitialisedOnlyUnits, CountTheirInitialisations) {
    struct { const char* label; void (*init)(); void (*fin)(); int (*count)(); } units[] = {
        {"dirAvaZuru", dirAvaZuru_Initialization, dirAvaZuru_Finalization, dirAvaZuru_InitCount},
        {"rurUzi", rurUzi_Initialization, rurUzi_Finalization, rurUzi_InitCount},
    };
    for (const auto& u : units) {
        const int before = u.count();
        u.init();
        u.init();
        EXPECT_EQ(before + 2, u.count()) << u.label;
        u.fin();
        u.fin();
        EXPECT_EQ(before, u.count()) << u.label;
        for (int i = 0; i <= before; ++i) u.fin();  // more finalisations than initialisations
        EXPECT_EQ(0, u.count()) << u.label;
    }
}
