// vuzAzore: PE headers and export lookup, against the system loader.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <string>
#include <vector>
#include "vuzAzore.h"

using namespace vuzAzore;

namespace {

// Checks GetImageNtHeaders and GetImageProcAddress by asking the system the same questions about
// modules loaded in this process. ListExports walks a module's export directory in memory and
// gives CompareWithGetProcAddress the names and the ordinal range, which it then looks up both
// ways. Kernel32 and a list of packages go through that comparison. The other tests pass addresses
// that hold no image, unknown names and an unused ordinal, where the answer has to be null.
typedef PIMAGE_NT_HEADERS(NTAPI* TRtlImageNtHeader)(PVOID);

// Ordinals run from Base to Base + Count - 1. Names may differ from Count in length, since an
// entry can have no name or several. A module without an export directory leaves everything empty
// or zero.
struct TExports {
    std::vector<std::string> Names;
    DWORD Base = 0, Count = 0;
    int Forwarded = 0;
};

// The module's exports, listed straight from its export directory.
TExports ListExports(HMODULE m) {
    TExports e;
    const char* base = reinterpret_cast<const char*>(m);
    // The module is already mapped, so each relative address in its headers is simply added to the
    // handle; no section table lookup is needed.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(m)->e_lfanew);
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!dir.VirtualAddress) return e;
    const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const DWORD* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) e.Names.push_back(base + names[i]);
    for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
        // An entry that points back into the export directory is not code but the text of a
        // forwarder. With the directory at 0x9000 and size 0x500, an entry of 0x9120 is forwarded
        // and one of 0x1500 is a routine.
        if (functions[i] >= dir.VirtualAddress && functions[i] < dir.VirtualAddress + dir.Size) ++e.Forwarded;
    }
    e.Base = exp->Base;
    e.Count = exp->NumberOfFunctions;
    return e;
}

// Compares every named and every ordinal export; returns the number compared.
int CompareWithGetProcAddress(HMODULE m, const char* label) {
    const TExports e = ListExports(m);
    int compared = 0;
    for (const std::string& name : e.Names) {
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, name.c_str())),
                  reinterpret_cast<void*>(GetImageProcAddress(m, name.c_str())))
            << label << "!" << name;
        ++compared;
    }
    // Reaches the entries that have no name. Unused slots in the range are compared as well. This
    // loop leaves compared alone, so the result counts names only.
    for (DWORD ord = e.Base; ord < e.Base + e.Count; ++ord) {
        // A name pointer whose high word is zero is taken as an ordinal: Base 1 and Count 3 give
        // the pointers 1, 2 and 3.
        const char* asName = reinterpret_cast<const char*>(static_cast<uintptr_t>(ord));
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, asName)),
                  reinterpret_cast<void*>(GetImageProcAddress(m, asName)))
            << label << "!#" << ord;
    }
    return compared;
}

}  // namespace

TEST(GetImageNtHeaders, AgreesWithTheLoader) {
    auto rtlImageNtHeader = reinterpret_cast<TRtlImageNtHeader>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlImageNtHeader")));
    ASSERT_TRUE(rtlImageNtHeader);
    for (const char* name : {static_cast<const char*>(nullptr), "kernel32.dll", "ntdll.dll", "_brx.bpl"}) {
        HMODULE m = GetModuleHandleA(name);
        ASSERT_TRUE(m) << (name ? name : "exe");
        PIMAGE_NT_HEADERS nt = GetImageNtHeaders(m);
        EXPECT_EQ(rtlImageNtHeader(m), nt) << (name ? name : "exe");
        ASSERT_TRUE(nt);
        EXPECT_EQ(IMAGE_FILE_MACHINE_I386, nt->FileHeader.Machine);
        // The image's size as the loader knows it (not the image base field:
        // a module loaded away from its preferred base may still hold the
        // preferred one there).
        MODULEINFO info = {};
        ASSERT_TRUE(K32GetModuleInformation(GetCurrentProcess(), m, &info, sizeof info)) << (name ? name : "exe");
        EXPECT_EQ(info.SizeOfImage, nt->OptionalHeader.SizeOfImage) << (name ? name : "exe");
    }
}

TEST(GetImageNtHeaders, NilWhereThereIsNoImage) {
    EXPECT_EQ(nullptr, GetImageNtHeaders(nullptr));
    EXPECT_EQ(nullptr, GetImageNtHeaders(reinterpret_cast<HMODULE>(0x10)));
    // Reserved but not committed memory, and committed memory with no image.
    char* reserved = static_cast<char*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(reserved);
    // Reading reserved memory faults, so the routine has to return null here without letting the
    // fault out.
    EXPECT_EQ(nullptr, GetImageNtHeaders(reinterpret_cast<HMODULE>(reserved)));
    // Commits only the first 0x1000 of the 0x10000 bytes. The page starts zeroed, so it has no
    // "MZ", and offset 0x2000 used below stays unreadable.
    char* page = static_cast<char*>(VirtualAlloc(reserved, 0x1000, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_TRUE(page);
    EXPECT_EQ(nullptr, GetImageNtHeaders(reinterpret_cast<HMODULE>(page)));
    // "MZ" whose PE header offset points into the uncommitted rest.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(page);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x2000;
    EXPECT_EQ(nullptr, GetImageNtHeaders(reinterpret_cast<HMODULE>(page)));
    dos->e_lfanew = 0x80;  // readable, but no "PE\0\0" there
    EXPECT_EQ(nullptr, GetImageNtHeaders(reinterpret_cast<HMODULE>(page)));
    EXPECT_EQ(nullptr, GetImageProcAddress(reinterpret_cast<HMODULE>(page), "CreateThread"));
    VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST(GetImageProcAddress, EveryExportOfKernel32) {
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    ASSERT_TRUE(k32);
    const TExports e = ListExports(k32);
    EXPECT_GT(e.Forwarded, 0) << "kernel32 forwards nothing: forwarding is not exercised";
    // The lower bound keeps the test from passing on an empty or cut-off name list.
    EXPECT_GT(CompareWithGetProcAddress(k32, "kernel32"), 500);
    // A further source: the address bound to this program's own import.
    EXPECT_EQ(reinterpret_cast<void*>(&CreateThread), reinterpret_cast<void*>(GetImageProcAddress(k32, "CreateThread")));
}

TEST(GetImageProcAddress, EveryExportOfOurPackages) {
    const char* packages[] = {"_rtl.bpl", "_vcl.bpl", "_db.bpl", "_ger.bpl", "_frm.bpl", "_brx.bpl", "_lib.bpl", "ORQ00110.bpl"};
    for (const char* p : packages) {
        HMODULE m = LoadLibraryA(p);
        ASSERT_TRUE(m) << p;
        EXPECT_GT(CompareWithGetProcAddress(m, p), 0) << p;
        // Balances LoadLibraryA; a package that was loaded before the test stays loaded.
        FreeLibrary(m);
    }
}

TEST(GetImageProcAddress, MissingNamesAndOrdinals) {
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    EXPECT_EQ(nullptr, GetImageProcAddress(k32, "NoSuchRoutineAnywhere"));
    EXPECT_EQ(nullptr, GetImageProcAddress(k32, ""));
    // Null also has a zero high word, so it could be read as ordinal 0; either way nothing may be
    // found.
    EXPECT_EQ(nullptr, GetImageProcAddress(k32, nullptr));
    EXPECT_EQ(nullptr, GetImageProcAddress(k32, reinterpret_cast<const char*>(0xFFFF)));
    EXPECT_EQ(nullptr, GetImageProcAddress(nullptr, "CreateThread"));
}
