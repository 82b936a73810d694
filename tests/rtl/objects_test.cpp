// The object model: class layout as other modules read it, names, parents,
// published methods, virtual slots, creation and Free.
#include <gtest/gtest.h>
#include "Classes.h"
#include "Sysutils.h"

// A small hierarchy declared the way every module declares its classes.
namespace Test {
struct TAnimal;
struct TDog;
}
ORQ_CLASS_VAR(, Test_TAnimal);
ORQ_CLASS_VAR(, Test_TDog);
typedef int (REG *TSpeak)(Test::TAnimal* self);
namespace Test {
// Incremented by ~TAnimal, so destroying a TDog counts too, through its base part. It is shared by
// the whole program, so a test sets it to 0 before counting.
int destroyed;
struct TAnimal : System::TObject {
    ORQ_CLASS(TAnimal, System::TObject, Test_TAnimal);
    // The initialisers look the names up in T. With T = TDog, T::Legs finds TDog::Legs, which
    // hides the base one, while T::Sound falls back to TAnimal::Sound. The order of the members is
    // the slot order, so moving one changes which entry callers reach.
    template <class T> struct TSlots {
        TSpeak Legs = T::Legs;    // slot 0
        TSpeak Sound = T::Sound;  // slot 1
    };
    static int REG Legs(TAnimal*) { return 0; }
    static int REG Sound(TAnimal*) { return 1; }
    std::string Name = "bicho";
    ~TAnimal() { ++destroyed; }
};
struct TDog : TAnimal {
    ORQ_CLASS(TDog, TAnimal, Test_TDog);
    // Takes a TAnimal* rather than a TDog*, because the slot's type is TSpeak and the function
    // must convert to it without a cast.
    static int REG Legs(TAnimal*) { return 4; }   // overrides slot 0 only
    static void Bark() {}
    static void Sit() {}
};
// The count in dogMethods below is written by hand and must follow the number of entries here.
const System::TPublishedMethod dogMethodItems[] = {{"Bark", (void*)&TDog::Bark}, {"Sit", (void*)&TDog::Sit}};
const System::TPublishedMethods dogMethods = {2, dogMethodItems};
}  // namespace Test
ORQ_IMPLEMENT_CLASS(Test::TAnimal, Test_TAnimal);
ORQ_IMPLEMENT_CLASS_METHODS(Test::TDog, Test_TDog, &Test::dogMethods);

using namespace Test;

TEST(ClassLayout, NameAndParentLieWhereOtherModulesReadThem) {
    struct Case { System::TClass cls; const char* name; System::TClass parent; };
    const Case cases[] = {
        {System_TObject, "TObject", nullptr},
        {Test_TAnimal, "TAnimal", System_TObject},
        {Test_TDog, "TDog", Test_TAnimal},
        {Sysutils_Exception, "Exception", System_TObject},
        {Sysutils_EAccessViolation, "EAccessViolation", Sysutils_EExternal},
        {Sysutils_EDivByZero, "EDivByZero", Sysutils_EIntError},
        {Classes_TThread, "TThread", System_TObject},
    };
    for (const Case& c : cases) {
        auto* bytes = static_cast<const unsigned char*>(c.cls);
        // The entry 44 bytes before the class reference points to a length-prefixed name, not a
        // zero-terminated one: for TDog a byte 4, then the four letters. Hence the text starts at
        // name + 1 and name[0] gives its length.
        auto* name = *reinterpret_cast<const unsigned char* const*>(bytes - 44);
        EXPECT_EQ(std::string((const char*)name + 1, name[0]), c.name);
        // The parent entry holds the address of the parent's class variable, not the class itself,
        // so it takes one more dereference to reach the class. Only the root, TObject, has null
        // here.
        auto* parentVar = *reinterpret_cast<const System::TClass* const*>(bytes - 36);
        if (c.parent) {
            ASSERT_NE(parentVar, nullptr) << c.name;
            EXPECT_EQ(*parentVar, c.parent) << c.name;
        } else {
            EXPECT_EQ(parentVar, nullptr);
        }
        EXPECT_EQ(System_TObject_ClassName(c.cls), c.name);
        EXPECT_EQ(System_TObject_ClassParent(c.cls), c.parent) << c.name;
    }
    // TDog adds no fields, but its size still has to cover the inherited Name and the object
    // header.
    EXPECT_EQ(System::Header(Test_TDog)->InstanceSize, sizeof(TDog));
}

TEST(ClassLayout, InheritsFromWalksTheParents) {
    EXPECT_TRUE(System_TObject_InheritsFrom(Test_TDog, Test_TDog));
    EXPECT_TRUE(System_TObject_InheritsFrom(Test_TDog, Test_TAnimal));
    EXPECT_TRUE(System_TObject_InheritsFrom(Test_TDog, System_TObject));
    EXPECT_FALSE(System_TObject_InheritsFrom(Test_TAnimal, Test_TDog));
    // A null class gives false instead of being dereferenced.
    EXPECT_FALSE(System_TObject_InheritsFrom(nullptr, System_TObject));
    EXPECT_TRUE(System_TObject_InheritsFrom(Sysutils_EZeroDivide, Sysutils_EExternal));
}

TEST(Slots, DescendantOverridesOneSlotAndInheritsTheOther) {
    TAnimal* a = System::Create<TAnimal>();
    TDog* d = System::Create<TDog>();
    EXPECT_EQ(System::Slots<TAnimal>(a).Legs(a), 0);
    // The slots are read through the object's own class, so asking for them as TAnimal still
    // reaches TDog's entry and gives 4, not 0.
    EXPECT_EQ(System::Slots<TAnimal>(d).Legs(d), 4);
    EXPECT_EQ(System::Slots<TAnimal>(d).Sound(d), 1);
    // slot 1 is the second 32-bit entry of the class reference
    EXPECT_EQ(static_cast<void* const*>(d->ClassType)[0], (void*)&TDog::Legs);
    EXPECT_EQ(static_cast<void* const*>(d->ClassType)[1], (void*)&TAnimal::Sound);
    EXPECT_EQ(d->ClassName(), "TDog");
    // Shows that Create runs the C++ member initialisers and does not just hand out zeroed memory.
    EXPECT_EQ(d->Name, "bicho");
    destroyed = 0;
    System::Free(a);
    System::Free(d);
    // One for the TAnimal and one for the TDog, whose implicit destructor runs ~TAnimal once.
    EXPECT_EQ(destroyed, 2);
    System::Free(nullptr);   // nil-safe
}

TEST(PublishedMethods, MostDerivedMethodByNameIgnoringCase) {
    EXPECT_EQ(System_TObject_MethodAddress(Test_TDog, "bark"), (void*)&TDog::Bark);
    EXPECT_EQ(System_TObject_MethodAddress(Test_TDog, "Sit"), (void*)&TDog::Sit);
    EXPECT_EQ(System_TObject_MethodAddress(Test_TDog, "Run"), nullptr);
    // The search goes from a class up to its parents, never down, so a method published by TDog is
    // unknown to TAnimal.
    EXPECT_EQ(System_TObject_MethodAddress(Test_TAnimal, "Bark"), nullptr);
}

TEST(Memory, BlocksAreZeroedAndReleasableAnywhere) {
    auto* p = static_cast<unsigned char*>(System_GetMem(64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    System_FreeMem(p);
    System_FreeMem(nullptr);
}

TEST(Memory, ExhaustionRaisesTheReserveOutOfMemoryObject) {
    std::string cls;
    // The request is 16 bytes short of 2 GiB, in one block. The handler copies the class name out
    // so that it can be compared after TryExcept has returned.
    bool raised = System::TryExcept([] { System_GetMem(0x7FFFFFF0u); },
                                    [&](System::TObject* e) { cls = e->ClassName(); });
    EXPECT_TRUE(raised);
    EXPECT_EQ(cls, "EOutOfMemory");
}
