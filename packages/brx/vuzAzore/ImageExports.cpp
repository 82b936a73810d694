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
    const PIMAGE_NT_HEADERS nt = GetImageNtHeaders(module);
    if (!nt || !name) return nullptr;
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const DWORD imageSize = nt->OptionalHeader.SizeOfImage;
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT || dir.VirtualAddress == 0 ||
        dir.Size < sizeof(IMAGE_EXPORT_DIRECTORY) || dir.VirtualAddress >= imageSize ||
        dir.Size > imageSize - dir.VirtualAddress) {
        return nullptr;
    }
    const char* base = reinterpret_cast<const char*>(module);
    const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const DWORD count = exp->NumberOfFunctions;
    if (count == 0 || exp->AddressOfFunctions >= imageSize || count > (imageSize - exp->AddressOfFunctions) / 4) {
        return nullptr;
    }
    const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);

    DWORD index;  // into functions
    const uintptr_t asNumber = reinterpret_cast<uintptr_t>(name);
    if (asNumber < 0x10000) {
        if (asNumber < exp->Base || asNumber - exp->Base >= count) return nullptr;
        index = static_cast<DWORD>(asNumber - exp->Base);
    } else {
        const DWORD names = exp->NumberOfNames;
        if (exp->AddressOfNames >= imageSize || names > (imageSize - exp->AddressOfNames) / 4 ||
            exp->AddressOfNameOrdinals >= imageSize || names > (imageSize - exp->AddressOfNameOrdinals) / 2) {
            return nullptr;
        }
        const DWORD* nameRvas = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
        const WORD* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
        // The name table is sorted (the loader searches it the same way).
        DWORD lo = 0, hi = names;
        index = count;
        while (lo < hi) {
            const DWORD mid = lo + (hi - lo) / 2;
            if (nameRvas[mid] >= imageSize) return nullptr;
            const int cmp = strcmp(name, base + nameRvas[mid]);
            if (cmp == 0) {
                index = ordinals[mid];
                break;
            }
            if (cmp < 0) hi = mid; else lo = mid + 1;
        }
        if (index >= count) return nullptr;
    }
    const DWORD rva = functions[index];
    if (rva == 0 || rva >= imageSize) return nullptr;
    // An address inside the export directory is a forwarder text.
    if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) return Forward(base + rva, depth);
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
