// The process view: guarded reads that never fault and leave guard pages as
// they were, the image headers and export table of a loaded module, and the
// loader's list.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>

#include "ProcessView.h"

using namespace ProcessView;

namespace {

// Exercises guarded memory reads, the parsing of image headers and exports, and the walk over
// loaded modules, all inside the test's own process. Addresses are passed as uint32_t, so the
// tests rely on pointers that fit 32 bits. The read test lays out pages with different protections
// and uses VirtualQuery, which does not touch a page, to see whether the guard is still set. The
// module tests take kernel32 as the known case and compare with what the Windows API itself
// reports.
bool IsGuardPage(const void* p) {
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && (mbi.Protect & PAGE_GUARD);
}

TEST(ProcessView, ReadsWhatCanBeReadAndRefusesTheRest) {
    char* pages = (char*)VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(pages, nullptr);
    // The fill must come before the protection changes, since writing to the second or third page
    // afterwards would fault.
    memset(pages, 0x5A, 3 * 4096);
    DWORD old;
    // The first page stays readable, the second gets no access and the third becomes a guard page.
    // A 16-byte read at base + 4096 - 8 therefore has 8 good bytes and 8 forbidden ones, and must
    // fail as a whole.
    VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
    VirtualProtect(pages + 2 * 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
    const uint32_t base = (uint32_t)(uintptr_t)pages;
    char buffer[16];
    struct TCase {
        const char* label;
        uint32_t address;
        size_t size;
        TReadCheck check;
        bool ok;
    } cases[] = {
        {"readable page", base + 16, 16, rcGuard, true},
        {"readable page, pages checked", base + 16, 16, rcPages, true},
        {"into a page without access", base + 4096 - 8, 16, rcGuard, false},
        {"into a page without access, pages checked", base + 4096 - 8, 16, rcPages, false},
        {"a guard page, pages checked", base + 2 * 4096, 16, rcPages, false},
        {"a guard page under the guard alone", base + 2 * 4096, 16, rcGuard, false},
        {"the first 64 KB", 0x100, 4, rcGuard, false},
        {"a range that wraps", 0xFFFFFFF8u, 16, rcGuard, false},
        {"nothing at all", 0, 0, rcGuard, true},
    };
    // Windows clears PAGE_GUARD on the first touch, so the flag is checked after every row, not
    // once at the end.
    for (const TCase& c : cases) {
        EXPECT_EQ(Read(c.address, c.size, buffer, c.check), c.ok) << c.label;
        // A guard page stays one: another thread's stack grows through it.
        EXPECT_TRUE(IsGuardPage(pages + 2 * 4096)) << c.label;
    }
    EXPECT_FALSE(ReadableRange(base, base + 3 * 4096));
    // The end of the range is exclusive: base + 4096 is the first byte of the page without access,
    // yet the range still counts as readable.
    EXPECT_TRUE(ReadableRange(base, base + 4096));
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(ProcessView, ReadsTheHeadersAndExportsOfALoadedModule) {
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    TImageHeaders image;
    ASSERT_TRUE(ReadImageHeaders((uint32_t)(uintptr_t)kernel32, image));
    EXPECT_GT(image.SectionCount, 0u);
    TExportTable table;
    ASSERT_TRUE(ReadExportTable(image, table));
    // The name table leads to the addresses GetProcAddress gives.
    int checked = 0;
    // Every seventh name is sampled, up to 50 comparisons, which spreads the check over the table.
    // Forwarders do not count towards the 50.
    for (uint32_t i = 0; i < table.NameCount && checked < 50; i += 7) {
        uint32_t nameRva, rva;
        WORD index;
        ASSERT_TRUE(ExportName(table, i, nameRva, index));
        // ExportName yields an index into the function table, not the position in the name table;
        // i cannot be used here in its place.
        ASSERT_TRUE(ExportFunctionRva(table, index, rva));
        const char* name = (const char*)kernel32 + nameRva;
        if (IsForwarder(table, rva)) continue;  // the loader follows those elsewhere
        EXPECT_EQ((uint32_t)(uintptr_t)GetProcAddress(kernel32, name), image.Base + rva) << name;
        ++checked;
    }
    // Keeps the test from passing when nearly every sampled name was skipped.
    EXPECT_GT(checked, 10);
    // Not an image: a page of zeros.
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    // Freshly committed pages are zero-filled, so the page has no "MZ" signature.
    EXPECT_FALSE(ReadImageHeaders((uint32_t)(uintptr_t)page, image));
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST(ProcessView, TheLoadersListHoldsTheLoadedModules) {
    struct TSeen { uint32_t exe, kernel32; bool exeSeen, kernel32Seen; } seen = {
        (uint32_t)(uintptr_t)GetModuleHandleA(nullptr), (uint32_t)(uintptr_t)GetModuleHandleA("kernel32.dll"), false,
        false};
    // The lambda captures nothing; what it looks for and what it has found travel through the
    // context pointer.
    ForEachLoadedModule(
        [](uint32_t base, uint32_t size, uint32_t, void* context) {
            TSeen& s = *static_cast<TSeen*>(context);
            EXPECT_GT(size, 0u);
            // The |= keeps a match found earlier when later modules do not match.
            s.exeSeen |= base == s.exe;
            s.kernel32Seen |= base == s.kernel32;
            return true;
        },
        &seen);
    EXPECT_TRUE(seen.exeSeen);
    EXPECT_TRUE(seen.kernel32Seen);
}

}  // namespace
