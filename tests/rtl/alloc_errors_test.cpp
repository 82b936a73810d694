// Allocation failure and the C++ library's own errors are raised the
// run-time library's way: a guard catches them (out of memory as its
// EOutOfMemory), and the process goes on.
#include <gtest/gtest.h>
#include <windows.h>
#include <new>
#include <string>
#include <vector>

#include "Sysutils.h"
#include "System.h"

namespace {

// What a guard caught from the body: its class name, or "" when nothing was raised.
template <class F> std::string Caught(F body) {
    std::string name;
    System::TryExcept(body, [&](System::TObject* e) { name = e ? e->ClassName() : "nil"; });
    return name;
}

// Out of reach of a 32-bit process, but below the C++ library's own limits.
const size_t kHuge = 0x7FFFFF00u;

volatile size_t sink;

TEST(AllocationErrors, AreRaisedAndCaughtByTheGuard) {
    struct TCase {
        const char* label;
        void (*body)();
        const char* expected;
    } cases[] = {
        {"operator new beyond memory", [] { char* p = new char[kHuge]; sink = (size_t)p; delete[] p; }, "EOutOfMemory"},
        {"string grown beyond memory", [] { std::string s(kHuge, 'x'); sink = s.size(); }, "EOutOfMemory"},
        {"string grown past its limit (length error)",
         [] { std::string s; s.reserve(s.max_size() + 1); sink = s.capacity(); }, "EOutOfMemory"},
        {"vector grown past its limit", [] { std::vector<int> v; v.reserve(v.max_size() + 1); sink = v.capacity(); },
         "EOutOfMemory"},
        {"index out of range", [] { std::vector<int> v(3); sink = v.at(7); }, "EExternalException"},
        {"substring from beyond the end", [] { std::string s = "abc"; sink = s.substr(10).size(); },
         "EExternalException"},
    };
    for (const TCase& c : cases) EXPECT_EQ(Caught([&] { c.body(); }), c.expected) << c.label;
}

TEST(AllocationErrors, TheOutOfMemoryObjectIsTheRunTimeLibrarysAndSurvivesBeingFreed) {
    System::TObject* first = nullptr;
    System::TObject* second = nullptr;
    System::TryExcept([] { sink = (size_t) new char[kHuge]; }, [&](System::TObject* e) { first = e; });
    System::TryExcept([] { sink = (size_t) new char[kHuge]; }, [&](System::TObject* e) { second = e; });
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(System::Is<Sysutils::EOutOfMemory>(first));
    EXPECT_EQ(first, second) << "one reserve object: making a new one would need memory";
    EXPECT_FALSE(static_cast<Sysutils::Exception*>(first)->Message.empty());
}

TEST(AllocationErrors, NothrowNewGivesNil) {
    char* p = new (std::nothrow) char[kHuge];
    EXPECT_EQ(p, nullptr);
    delete[] p;
}

}  // namespace
