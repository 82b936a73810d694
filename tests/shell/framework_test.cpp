// The framework units the shell relies on, in process: Loadlib finds
// packages beside the executable, Dranvel loads a module package once and
// opens the screens it registered, and forgets a package that failed.
#include <gtest/gtest.h>
#include <string>
#include "Dranvel.h"
#include "Loadlib.h"

namespace {

struct Raised {
    bool Any = false;
    std::string ClassName, Message;
};

template <class F> Raised Catch(F&& body) {
    Raised r;
    r.Any = System::TryExcept(body, [&](System::TObject* e) {
        r.ClassName = e->ClassName();
        if (auto* x = System::As<Sysutils::Exception>(e)) r.Message = x->Message;
    });
    return r;
}

int Counter(const char* name) {
    HMODULE m = GetModuleHandleA("ORQT0001.bpl");
    int* p = m ? reinterpret_cast<int*>(GetProcAddress(m, name)) : nullptr;
    return p ? *p : -1;
}

std::string ExeFolder() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of('\\') + 1);
}

class Framework : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Dranvel_Initialization(); }
    static void TearDownTestSuite() { Dranvel_Finalization(); }
};

TEST_F(Framework, PackagesAreLookedForBesideTheExecutable) {
    EXPECT_EQ(Loadlib_PastaSistema(), ExeFolder());
    EXPECT_EQ(Loadlib_CaminhoPacote("ORQT0001"), ExeFolder() + "ORQT0001.bpl");
    EXPECT_TRUE(Loadlib_PacoteExiste("ORQT0001"));
    EXPECT_FALSE(Loadlib_PacoteExiste("ORQT9999"));
    // A package of that name elsewhere on the search path (the deploy folder) is not taken.
    EXPECT_FALSE(Loadlib_PacoteExiste("_ger"));
}

TEST_F(Framework, LoadBPLLoadsOnceAndOpensTheRegisteredScreens) {
    ASSERT_FALSE(Catch([] { Dranvel::LoadBPL("ORQT0001"); }).Any);
    EXPECT_TRUE(Dranvel_BPLCarregada("ORQT0001"));
    EXPECT_EQ(Counter("TestScreens_Initialised"), 1);
    for (const char* again : {"ORQT0001", "orqt0001"}) {
        ASSERT_FALSE(Catch([&] { Dranvel::LoadBPL(again); }).Any) << again;
        EXPECT_EQ(Counter("TestScreens_Initialised"), 1) << again << " loaded it again";
    }
    ASSERT_FALSE(Catch([] { Dranvel_AbrirTela("ORQT0101", nullptr); }).Any);
    ASSERT_FALSE(Catch([] { Dranvel_AbrirTela("orqt0101", nullptr); }).Any);
    EXPECT_EQ(Counter("TestScreens_Opened"), 2);
}

TEST_F(Framework, AScreenNobodyRegisteredIsABusinessError) {
    Raised r = Catch([] { Dranvel_AbrirTela("ORQT9901", nullptr); });
    EXPECT_TRUE(r.Any);
    EXPECT_EQ(r.ClassName, "TBrolvexError");
    EXPECT_EQ(r.Message, "A tela ORQT9901 n\xe3o est\xe1 dispon\xedvel neste m\xf3" "dulo.");
    EXPECT_TRUE(System_TObject_InheritsFrom(Dranvel_TBrolvexError, Sysutils_Exception));
}

TEST_F(Framework, AMissingPackageRaisesEPackageError) {
    Raised r = Catch([] { Dranvel::LoadBPL("ORQT9999"); });
    EXPECT_TRUE(r.Any);
    EXPECT_EQ(r.ClassName, "EPackageError");
    EXPECT_NE(r.Message.find("ORQT9999.bpl"), std::string::npos) << r.Message;
    EXPECT_FALSE(Dranvel_BPLCarregada("ORQT9999"));
}

TEST_F(Framework, APackageThatFailsToStartIsForgottenWithItsScreens) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Raised r = Catch([] { Dranvel::LoadBPL("ORQT0002"); });
        EXPECT_TRUE(r.Any) << "attempt " << attempt << ": not tried again";
        EXPECT_EQ(r.ClassName, "Exception");
        EXPECT_EQ(r.Message, "ORQT0002 failed to start");
        EXPECT_FALSE(Dranvel_BPLCarregada("ORQT0002"));
        EXPECT_EQ(GetModuleHandleA("ORQT0002.bpl"), nullptr);
        // Its screen went with it: opening it is the business error, not a jump into unloaded code.
        EXPECT_EQ(Catch([] { Dranvel_AbrirTela("ORQT0201", nullptr); }).ClassName, "TBrolvexError");
    }
}

}  // namespace
