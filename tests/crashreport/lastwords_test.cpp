// The report written without any heap: its text against what the run-time
// library itself makes of the same record (the class and the message of
// its object), for the codes it maps and one it does not.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "Sysutils.h"
#include "System.h"
#include "flow/LastWords.h"

namespace {

__attribute__((noinline)) void SomeCode() { __asm__ volatile(""); }

struct TCase {
    const char* Label;
    DWORD Code;
    DWORD Parameters;
    ULONG_PTR Info0, Info1;
};

std::string Compose(const EXCEPTION_RECORD& r, void* failure) {
    char buffer[8192];
    size_t n = ComposeLastWords(&r, failure, buffer, sizeof buffer);
    EXPECT_EQ(buffer[n], 0);
    return std::string(buffer, n);
}

}  // namespace

TEST(LastWords, TextMatchesTheRunTimeLibrarysObject) {
    const TCase cases[] = {
        {"write in a module", EXCEPTION_ACCESS_VIOLATION, 2, 1, 0x20},
        {"read", EXCEPTION_ACCESS_VIOLATION, 2, 0, 0xABCDEF},
        {"divide by zero", EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, 0},
        {"stack overflow", EXCEPTION_STACK_OVERFLOW, 0, 0, 0},
        {"float overflow", EXCEPTION_FLT_OVERFLOW, 0, 0, 0},
        {"unknown code", 0xE0001234, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXCEPTION_RECORD r = {};
        r.ExceptionCode = c.Code;
        r.ExceptionAddress = reinterpret_cast<void*>(&SomeCode);
        r.NumberParameters = c.Parameters;
        r.ExceptionInformation[0] = c.Info0;
        r.ExceptionInformation[1] = c.Info1;
        System::TObject* obj = Sysutils_GetExceptionObject(&r);
        ASSERT_NE(obj, nullptr);
        std::string className = obj->ClassName();
        std::string message = System::As<Sysutils::Exception>(obj)->Message;
        System::Free(obj);
        while (!message.empty() && (message.back() == '.' || message.back() == '!')) message.pop_back();

        std::string text = Compose(r, reinterpret_cast<void*>(0x7BC27C64));
        EXPECT_EQ(text.rfind("data/hora         : ", 0), 0u) << text;
        EXPECT_NE(text.find("\r\nid dp processo    : " + std::string([] {
                      char pid[16];
                      wsprintfA(pid, "%X", GetCurrentProcessId());
                      return std::string(pid);
                  }()) + "\r\n\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\r\n\r\nclasse do erro    : " + className + "\r\nmensagem de erro  : " + message +
                            ".\r\n\r\nUm erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros. $7BC27C64\r\n\r\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.size() - text.rfind("$7BC27C64\r\n\r\n"), 13u);
    }
}

TEST(LastWords, ASmallBufferIsFilledAndTerminated) {
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    r.ExceptionAddress = reinterpret_cast<void*>(&SomeCode);
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ComposeLastWords(&r, nullptr, buffer, sizeof buffer), sizeof buffer - 1);
    EXPECT_EQ(buffer[sizeof buffer - 1], 0);
    EXPECT_EQ(std::string(buffer, 20), "data/hora         : ");
    EXPECT_EQ(ComposeLastWords(&r, nullptr, buffer, 0), 0u);
}

TEST(LastWords, AFailedMakingUnderTheProcessHeapsLockIsAThreadThatLostTheHeap) {
    PrepareLastWords();
    // A record whose parameters lie on a page that cannot be read: making
    // its object faults inside the making, as a fault in a broken heap does.
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old);
    auto* torn = reinterpret_cast<EXCEPTION_RECORD*>(pages + 0x1000 - offsetof(EXCEPTION_RECORD, ExceptionInformation));
    torn->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    torn->ExceptionAddress = reinterpret_cast<void*>(&SomeCode);

    EXPECT_FALSE(HeapLostUnderThisThread());
    HeapLock(GetProcessHeap());
    // Holding the lock alone is not it: no making has failed.
    bool lockOnly = HeapLostUnderThisThread();
    System::TObject* obj = Sysutils_GetExceptionObject(torn);
    bool lost = HeapLostUnderThisThread();
    HeapUnlock(GetProcessHeap());
    // The lock given back: not lost either.
    bool afterUnlock = HeapLostUnderThisThread();
    EXPECT_FALSE(lockOnly);
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(lost);
    EXPECT_FALSE(afterUnlock);
    VirtualFree(pages, 0, MEM_RELEASE);
}
