// vuzAzore: the running Windows, file versions and tick differences.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include "vuzAzore.h"

using namespace vuzAzore;

namespace {
// The version the process environment block holds: what the system loader
// put there, read without any API.
struct TPebVersion { ULONG Major, Minor; USHORT Build; ULONG Platform; };
// Works only in a 32-bit process, where fs:0x30 holds the address of the environment block. The
// braces fill TPebVersion in declaration order, so its fields and these offsets must stay in step.
TPebVersion PebVersion() {
    const char* peb;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    return {*reinterpret_cast<const ULONG*>(peb + 0xA4), *reinterpret_cast<const ULONG*>(peb + 0xA8),
            *reinterpret_cast<const USHORT*>(peb + 0xAC), *reinterpret_cast<const ULONG*>(peb + 0xB0)};
}
}  // namespace

TEST(OS, ReportsTheRealVersion) {
    const TOsInfo& os = OS();
    const TPebVersion peb = PebVersion();
    EXPECT_EQ(peb.Major, os.MajorVersion);
    EXPECT_EQ(peb.Minor, os.MinorVersion);
    // The block's build number is read as 16 bits, so only the low half of BuildNumber can be
    // compared.
    EXPECT_EQ(peb.Build, os.BuildNumber & 0xFFFF);
    EXPECT_EQ(peb.Platform, os.PlatformId);
    EXPECT_TRUE(os.IsNT);
    EXPECT_FALSE(os.HasFreeSystemResources);
    EXPECT_EQ(0, GetFreeSystemResources(1));
    EXPECT_EQ(0, GetFreeSystemResources(2));
    // The description begins with the name and carries the service pack when there is one.
    EXPECT_EQ(0u, os.Description.find("Windows ")) << os.Description;
    OSVERSIONINFOEXW v = {};
    // The size tells RtlGetVersion that the longer structure is passed; without it wProductType
    // would not be filled in.
    v.dwOSVersionInfoSize = sizeof v;
    typedef LONG(WINAPI * TRtlGetVersion)(OSVERSIONINFOEXW*);
    auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    ASSERT_TRUE(rtlGetVersion);
    ASSERT_EQ(0, rtlGetVersion(&v));
    if (v.szCSDVersion[0]) {
        char csd[128];
        // Length -1 converts the terminator too, so csd can be searched for as a plain string.
        WideCharToMultiByte(1252, 0, v.szCSDVersion, -1, csd, sizeof csd, nullptr, nullptr);
        EXPECT_NE(std::string::npos, os.Description.find(csd)) << os.Description;
    }
    if (os.MajorVersion == 10 && v.wProductType == VER_NT_WORKSTATION) {
        // Windows 11 still reports major version 10, so the build decides: 19045 is "Windows 10",
        // 22631 is "Windows 11". Servers share the major version and are left out by the product
        // type.
        EXPECT_EQ(0u, os.Description.find(os.BuildNumber >= 22000 ? "Windows 11" : "Windows 10")) << os.Description;
    }
    printf("OS: %s build %u\n", os.Description.c_str(), os.BuildNumber);
}

TEST(OS, CopyMatchesAndToolhelpFlagIsUsable) {
    TOsInfo copy;
    OS(copy);
    EXPECT_EQ(OS().Description, copy.Description);
    EXPECT_EQ(OS().BuildNumber, copy.BuildNumber);
    ASSERT_TRUE(copy.HasToolhelpThreads);
    // The flag promises a snapshot that lists this thread.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, snap);
    THREADENTRY32 te = {};
    // Thread32First fails unless the size is set beforehand.
    te.dwSize = sizeof te;
    bool seen = false;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        // A thread snapshot covers the whole system whatever process is given, so this thread is
        // picked out by its id.
        if (te.th32ThreadID == GetCurrentThreadId()) seen = true;
    }
    CloseHandle(snap);
    EXPECT_TRUE(seen);
}

TEST(FileVersion, ReadsTheVersionBlock) {
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    const uint64_t v = GetFileVersion(self);  // this program's block says 4,9,111,0
    // Four 16-bit parts, highest first: 0x0004, 0x0009, 0x006F (111) and 0x0000.
    EXPECT_EQ(0x00040009006F0000ull, v);
    EXPECT_EQ("4.9.111.0", FileVersionToStr(v));
    EXPECT_EQ(0u, GetFileVersion("Z:\\no\\such\\file.dll"));
    EXPECT_EQ(0u, GetFileVersion(""));
    // A bare file name without a directory has to be found too.
    EXPECT_NE(0u, GetFileVersion("kernel32.dll"));
}

TEST(FileVersion, WithoutAVersionBlock) {
    // A package of ours without a version block.
    char path[MAX_PATH];
    // GetModuleHandleA does not load anything, so the package must already be in the process.
    const HMODULE brx = GetModuleHandleA("_brx.bpl");
    ASSERT_TRUE(brx);
    ASSERT_GT(GetModuleFileNameA(brx, path, MAX_PATH), 0u);
    // The same 0 as for a file that does not exist; the caller cannot tell the two apart.
    EXPECT_EQ(0u, GetFileVersion(path));
}

TEST(FileVersion, Text) {
    struct { uint64_t v; const char* s; } cases[] = {
        {0, "0.0.0.0"},
        {0x0001000200030004ull, "1.2.3.4"},
        {0xFFFFFFFFFFFFFFFFull, "65535.65535.65535.65535"},
        {0x000A0000464A0000ull, "10.0.17994.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.s, FileVersionToStr(c.v));
}

TEST(TickDif, AcrossTheWrap) {
    // Differences are taken modulo 2^32: from 0xFFFFFFF0 to 0x10 is 0x20 ticks. The last case
    // shows that a full-range difference is not cut down or treated as negative.
    struct { uint32_t start, now, expected; } cases[] = {
        {100, 100, 0}, {100, 350, 250}, {0xFFFFFFF0u, 0x10, 0x20}, {0xFFFFFFFFu, 0, 1}, {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, TickDif(c.start, c.now)) << c.start << " " << c.now;
    // Unsigned, so this wraps properly even when the counter stands below 5000.
    const DWORD before = GetTickCount() - 5000;  // 5 s ago, wherever the counter stands
    const uint32_t d = TickDif(before);
    EXPECT_GE(d, 5000u);
    // Catches swapped operands: -5000 would appear as 0xFFFFEC78, which passes the lower bound.
    EXPECT_LT(d, 0x80000000u);
}
