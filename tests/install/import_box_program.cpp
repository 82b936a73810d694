// PatchImports over this program's own import table made invalid: the first
// descriptor's import address table is moved beyond the import directory's
// end. The invalid-import-table message appears (once, for this module only:
// a fixture image with the same fault comes first and shows nothing), and no
// import entry changes. Prints what it saw; exit code 0 when all was right.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "install/Patching.h"

namespace {

// A one-descriptor image in memory whose import address table lies beyond
// its directory, with the old address in it.
bool FixtureShowsNothing(uint32_t oldValue) {
    unsigned char* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    if (!base) return false;
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x40;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + 0x40);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
    nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x200, 2 * sizeof(IMAGE_IMPORT_DESCRIPTOR)};
    auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + 0x200);
    d->Name = 0x300;
    d->FirstThunk = 0x400;
    *reinterpret_cast<uint32_t*>(base + 0x400) = oldValue;
    PatchImports(reinterpret_cast<HMODULE>(base), (void*)(uintptr_t)oldValue, (void*)1);
    const bool unchanged = *reinterpret_cast<uint32_t*>(base + 0x400) == oldValue;
    VirtualFree(base, 0, MEM_RELEASE);
    return unchanged;
}

}  // namespace

int main() {
    unsigned char* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* first = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
    uint32_t* table = reinterpret_cast<uint32_t*>(base + first->FirstThunk);
    const uint32_t oldValue = table[0];

    const bool fixture = FixtureShowsNothing(oldValue);
    printf("fixture unchanged: %d\n", fixture ? 1 : 0);
    fflush(stdout);

    DWORD previous;
    if (!VirtualProtect(first, sizeof *first, PAGE_READWRITE, &previous)) return 3;
    const DWORD firstThunk = first->FirstThunk;
    first->FirstThunk = dir.VirtualAddress + dir.Size + 4;
    PatchImports(reinterpret_cast<HMODULE>(base), (void*)(uintptr_t)oldValue, (void*)1);  // shows the message
    first->FirstThunk = firstThunk;
    const bool unchanged = table[0] == oldValue;
    printf("own table unchanged: %d\n", unchanged ? 1 : 0);
    return fixture && unchanged ? 0 : 1;
}
