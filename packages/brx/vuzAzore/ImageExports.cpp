// vuzAzore: PE headers and the export table of a loaded module, read
// directly from the image.
#include "vuzAzore.h"
#include "ProcessView.h"
#include <cstring>

namespace vuzAzore {
namespace {

// True when [p, p + size) is committed memory that can be read without a
// fault (no guard page, not no-access), across as many regions as it spans.
bool Readable(const void* p, size_t size) {
    const uint32_t at = reinterpret_cast<uint32_t>(p);
    return at + size >= at && ProcessView::ReadableRange(at, at + size);
}

const int kMaxForwards = 8;  // a chain of forwarders longer than this is a loop

FARPROC Lookup(HMODULE module, const char* name, int depth);

// Follows "MODULE.Name" or "MODULE.#ordinal" the way the loader does.
FARPROC Forward(const char* target, int depth) {
    if (depth >= kMaxForwards) return nullptr;
    const char* dot = strrchr(target, '.');
    if (!dot || dot == target || dot - target >= MAX_PATH) return nullptr;
    // The module name is all before the last dot ("krnl386.exe16.X" names
    // krnl386.exe16); without an extension the two calls below add ".dll".
    char moduleName[MAX_PATH];
    memcpy(moduleName, target, dot - target);
    moduleName[dot - target] = 0;
    HMODULE next = GetModuleHandleA(moduleName);
    if (!next) next = LoadLibraryA(moduleName);  // stays loaded, as with GetProcAddress
    if (!next) return nullptr;
    const char* routine = dot + 1;
    if (routine[0] == '#') {
        DWORD ordinal = 0;
        for (const char* d = routine + 1; *d >= '0' && *d <= '9'; ++d) ordinal = ordinal * 10 + (*d - '0');
        if (ordinal == 0 || ordinal > 0xFFFF) return nullptr;
        return Lookup(next, reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal)), depth + 1);
    }
    return Lookup(next, routine, depth + 1);
}

FARPROC Lookup(HMODULE module, const char* name, int depth) {
    ProcessView::TImageHeaders image;
    ProcessView::TExportTable table;
    if (!GetImageNtHeaders(module) || !name ||
        !ProcessView::ReadImageHeaders(reinterpret_cast<uint32_t>(module), image) ||
        !ProcessView::ReadExportTable(image, table))
        return nullptr;
    const char* base = reinterpret_cast<const char*>(module);
    const DWORD imageSize = image.Nt.OptionalHeader.SizeOfImage;
    const DWORD count = table.FunctionCount;

    DWORD index;  // into the address table
    const uintptr_t asNumber = reinterpret_cast<uintptr_t>(name);
    if (asNumber < 0x10000) {
        if (asNumber < table.Directory.Base || asNumber - table.Directory.Base >= count) return nullptr;
        index = static_cast<DWORD>(asNumber - table.Directory.Base);
    } else {
        // The name table is sorted (the loader searches it the same way).
        DWORD lo = 0, hi = table.NameCount;
        index = count;
        while (lo < hi) {
            const DWORD mid = lo + (hi - lo) / 2;
            uint32_t nameRva;
            WORD functionIndex;
            if (!ProcessView::ExportName(table, mid, nameRva, functionIndex) || nameRva >= imageSize) return nullptr;
            const int cmp = strcmp(name, base + nameRva);
            if (cmp == 0) {
                index = functionIndex;
                break;
            }
            if (cmp < 0) hi = mid; else lo = mid + 1;
        }
        if (index >= count) return nullptr;
    }
    uint32_t rva;
    if (!ProcessView::ExportFunctionRva(table, index, rva) || rva == 0 || rva >= imageSize) return nullptr;
    // An address inside the export directory is a forwarder text.
    if (ProcessView::IsForwarder(table, rva)) return Forward(base + rva, depth);
    return reinterpret_cast<FARPROC>(reinterpret_cast<uintptr_t>(base + rva));
}

}  // namespace

PIMAGE_NT_HEADERS GetImageNtHeaders(HMODULE module) {
    if (!module) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    if (!Readable(dos, sizeof *dos) || dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    if (dos->e_lfanew < static_cast<LONG>(sizeof *dos) || dos->e_lfanew > 0x10000000) return nullptr;
    auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS>(reinterpret_cast<char*>(module) + dos->e_lfanew);
    const size_t needed = offsetof(IMAGE_NT_HEADERS, OptionalHeader) + sizeof(IMAGE_OPTIONAL_HEADER);
    if (!Readable(nt, needed) || nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
        return nullptr;
    }
    return nt;
}

FARPROC GetImageProcAddress(HMODULE module, const char* name) { return Lookup(module, name, 0); }

}  // namespace vuzAzore
