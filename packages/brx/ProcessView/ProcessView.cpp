#include "ProcessView.h"

#include "../dadAdoVuz/Guard.h"
#include <stddef.h>
#include <winternl.h>

namespace ProcessView {

// The offsets the system headers know (FastPebLock and LoaderLock they keep
// as reserved words): the loader's list of modules in load order lies just
// before the list in memory order.
static_assert(offsetof(PEB, Ldr) == kPebLdr, "PEB.Ldr");
static_assert(offsetof(PEB_LDR_DATA, InMemoryOrderModuleList) - sizeof(LIST_ENTRY) == kLdrInLoadOrder,
              "PEB_LDR_DATA.InLoadOrderModuleList");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, DllBase) == kEntryDllBase, "LDR_DATA_TABLE_ENTRY.DllBase");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, Reserved3) + sizeof(void*) == kEntrySizeOfImage,
              "LDR_DATA_TABLE_ENTRY.SizeOfImage, after EntryPoint");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, FullDllName) == kEntryFullDllName, "LDR_DATA_TABLE_ENTRY.FullDllName");
static_assert(offsetof(PEB, Reserved3) + sizeof(void*) == kPebImageBase, "PEB.ImageBaseAddress, after Mutant");
static_assert(offsetof(LDR_DATA_TABLE_ENTRY, FullDllName) + sizeof(UNICODE_STRING) == kEntryBaseDllName,
              "LDR_DATA_TABLE_ENTRY.BaseDllName, after FullDllName");

// Checks the half-open range [lo, hi) region by region; an empty range passes.
bool ReadableRange(uint32_t lo, uint32_t hi) {
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    for (uint32_t a = lo; a < hi;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(a), &mbi, sizeof mbi) != sizeof mbi) return false;
        if (mbi.State != MEM_COMMIT || !(mbi.Protect & readable) || (mbi.Protect & PAGE_GUARD)) return false;
        uint32_t end = uint32_t(mbi.BaseAddress) + mbi.RegionSize;
        // A region that ends at 4 GB makes end wrap to 0, and without this test the loop would
        // start again from the bottom.
        if (end <= a) return false;
        a = end;
    }
    return true;
}

bool Read(uint32_t address, size_t size, void* buffer, TReadCheck check) {
    if (!size) return true;
    // The sum wraps for a range that reaches 4 GB: 0xFFFFFFF0 + 0x20 gives 0x10, which is below
    // the address.
    if (address < 0x10000 || address + size < address) return false;  // the first 64 KB are never mapped
    if (check == rcPages && !ReadableRange(address, address + size)) return false;
    // The guard is needed even after the page check, since another thread can unmap the range in
    // between. A fault midway leaves the buffer partly written.
    return dadAdoVuz::GuardedCopy(reinterpret_cast<const void*>(address), buffer, size);
}

bool GuardedCall(void (*body)(void* context), void* context) { return dadAdoVuz::GuardedCall(body, context); }

uint32_t ProcessBlock() {
    uint32_t peb;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

void ForEachLoadedModule(TVisitModule visit, void* context) {
    uint32_t ldr = 0, link;
    if (!ReadValue(ProcessBlock() + kPebLdr, ldr) || !ldr || !ReadValue(ldr + kLdrInLoadOrder, link)) return;
    // The head sits inside the loader data and is no module entry, so meeting it means the list is
    // complete.
    const uint32_t head = ldr + kLdrInLoadOrder;
    // A list changing under the walk (no lock is held) or damaged can loop
    // without passing the head: an entry met again ends the walk (Brent's
    // way: one remembered entry, moved on at every power of two).
    uint32_t mark = 0;
    for (int step = 0, power = 1; link != head && link && step < 2048; ++step) {
        if (link == mark) return;
        // The mark moves at steps 0, 1, 3, 7 and so on. For A, B, C, B the mark is B from step 1,
        // and step 3 stops there. Longer loops can show the visitor some modules twice before the
        // walk ends.
        if (step + 1 == power) mark = link, power *= 2;
        uint32_t entry[9];  // Flink, Blink, ... DllBase (+0x18), EntryPoint, SizeOfImage (+0x20)
        if (!Read(link, sizeof entry, entry)) return;
        if (!visit(entry[kEntryDllBase / 4], entry[kEntrySizeOfImage / 4], link, context)) return;
        link = entry[0];
    }
}

namespace {
struct TPathSearch {
    uint32_t Base, Entry;
};
}  // namespace

size_t LoadedModulePath(uint32_t base, wchar_t* path, size_t capacity) {
    if (!capacity) return 0;
    path[0] = 0;
    TPathSearch search{base, 0};
    ForEachLoadedModule(
        [](uint32_t moduleBase, uint32_t, uint32_t entry, void* context) {
            TPathSearch& s = *static_cast<TPathSearch*>(context);
            if (moduleBase != s.Base) return true;
            s.Entry = entry;
            return false;
        },
        &search);
    return search.Entry ? LoaderEntryPath(search.Entry, path, capacity) : 0;
}

size_t LoaderEntryPath(uint32_t entry, wchar_t* path, size_t capacity) {
    if (!capacity) return 0;
    path[0] = 0;
    struct { USHORT Length, MaximumLength; uint32_t Buffer; } name;
    if (!ReadValue(entry + kEntryFullDllName, name) || !name.Buffer) return 0;
    size_t length = name.Length / 2 < capacity - 1 ? name.Length / 2 : capacity - 1;
    if (!Read(name.Buffer, length * 2, path)) length = 0;
    path[length] = 0;
    return length;
}

bool ReadImageHeaders(uint32_t base, TImageHeaders& image) {
    IMAGE_DOS_HEADER dos;
    if (!ReadValue(base, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 || dos.e_lfanew > 0x1000 ||
        !ReadValue(base + dos.e_lfanew, image.Nt) || image.Nt.Signature != IMAGE_NT_SIGNATURE ||
        image.Nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return false;
    image.Base = base;
    // The section table follows the optional header at its recorded size, not the structure's:
    // e_lfanew 0x80 and size 0xE0 give base + 0x80 + 0x18 + 0xE0 = base + 0x178.
    image.Sections = base + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                     image.Nt.FileHeader.SizeOfOptionalHeader;
    image.SectionCount = image.Nt.FileHeader.NumberOfSections < 96 ? image.Nt.FileHeader.NumberOfSections : 96;
    return true;
}

bool ReadImageSection(const TImageHeaders& image, unsigned i, IMAGE_SECTION_HEADER& section) {
    return i < image.SectionCount && ReadValue(image.Sections + i * sizeof section, section);
}

bool ImageDirectory(const TImageHeaders& image, unsigned index, uint32_t& address, uint32_t& size) {
    const IMAGE_OPTIONAL_HEADER32& o = image.Nt.OptionalHeader;
    // The header's own count may be smaller than the array, so both limits apply. On false,
    // address and size stay unset.
    if (index >= o.NumberOfRvaAndSizes || index >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES || !o.DataDirectory[index].VirtualAddress)
        return false;
    address = image.Base + o.DataDirectory[index].VirtualAddress;
    size = o.DataDirectory[index].Size;
    return true;
}

namespace {
// An entry of a resource directory: the first of its entries with that id
// (or the first of all, id 0xFFFFFFFF); its offset from the section's start
// and whether it leads to a subdirectory.
bool ResourceEntry(uint32_t root, uint32_t directory, uint32_t id, uint32_t& offset, bool& isDirectory) {
    IMAGE_RESOURCE_DIRECTORY d;
    if (!ReadValue(directory, d)) return false;
    const unsigned count = (unsigned)d.NumberOfNamedEntries + d.NumberOfIdEntries;
    for (unsigned i = 0; i < count && i < 4096; ++i) {
        IMAGE_RESOURCE_DIRECTORY_ENTRY e;
        if (!ReadValue(directory + sizeof d + i * sizeof e, e)) return false;
        if (id != 0xFFFFFFFF && (e.NameIsString || e.Id != id)) continue;
        offset = e.OffsetToDirectory;
        isDirectory = e.DataIsDirectory;
        (void)root;
        return true;
    }
    return false;
}
}  // namespace

bool FindImageResource(const TImageHeaders& image, uint32_t type, uint32_t& address, uint32_t& size) {
    uint32_t root, rootSize;
    const uint32_t imageSize = image.Nt.OptionalHeader.SizeOfImage;
    if (!ImageDirectory(image, IMAGE_DIRECTORY_ENTRY_RESOURCE, root, rootSize)) return false;
    uint32_t offset;
    bool isDirectory;
    // Type, then the first name, then the first language.
    if (!ResourceEntry(root, root, type, offset, isDirectory) || !isDirectory ||
        !ResourceEntry(root, root + offset, 0xFFFFFFFF, offset, isDirectory) || !isDirectory ||
        !ResourceEntry(root, root + offset, 0xFFFFFFFF, offset, isDirectory) || isDirectory)
        return false;
    IMAGE_RESOURCE_DATA_ENTRY data;
    if (!ReadValue(root + offset, data) || data.OffsetToData >= imageSize || data.Size > imageSize - data.OffsetToData)
        return false;
    address = image.Base + data.OffsetToData;
    size = data.Size;
    return true;
}

uint64_t ImageFileVersion(uint32_t base) {
    TImageHeaders image;
    uint32_t address, size;
    if (!ReadImageHeaders(base, image) || !FindImageResource(image, 16 /* RT_VERSION */, address, size)) return 0;
    // VS_VERSIONINFO: three words, the key "VS_VERSION_INFO" and its zero
    // (32 bytes), padded to a double word: the fixed part follows at 40.
    VS_FIXEDFILEINFO fixed;
    const uint32_t at = 40;
    WORD valueLength;
    if (size < at + sizeof fixed || !ReadValue(address + 2, valueLength) || valueLength < sizeof fixed ||
        !ReadValue(address + at, fixed) || fixed.dwSignature != 0xFEEF04BD)
        return 0;
    return ((uint64_t)fixed.dwFileVersionMS << 32) | fixed.dwFileVersionLS;
}

bool ReadExportTable(const TImageHeaders& image, TExportTable& t) {
    uint32_t address, size;
    const uint32_t imageSize = image.Nt.OptionalHeader.SizeOfImage;
    // The offset is tested first so that the subtraction after it cannot wrap.
    if (!ImageDirectory(image, IMAGE_DIRECTORY_ENTRY_EXPORT, address, size) || size < sizeof(IMAGE_EXPORT_DIRECTORY) ||
        address - image.Base >= imageSize || size > imageSize - (address - image.Base) || !ReadValue(address, t.Directory))
        return false;
    const IMAGE_EXPORT_DIRECTORY& d = t.Directory;
    t.Base = image.Base;
    // In the PE format an export whose RVA lies inside the directory is a forwarder string, so
    // this range is kept.
    t.DirectoryRva = address - image.Base;
    t.DirectorySize = size;
    // Tables that reach beyond the image are cut to what lies inside it.
    auto fits = [&](uint32_t rva, uint32_t count, uint32_t width) {
        // Dividing the room left avoids overflow in count * width: an image of 0x5000 bytes and a
        // table at 0x4FF0 leave 4 entries of 4 bytes.
        return rva < imageSize ? (count < (imageSize - rva) / width ? count : (imageSize - rva) / width) : 0;
    };
    t.FunctionCount = fits(d.AddressOfFunctions, d.NumberOfFunctions < 0x10000 ? d.NumberOfFunctions : 0x10000, 4);
    t.NameCount = d.NumberOfNames < 0x10000 ? d.NumberOfNames : 0x10000;
    t.NameCount = fits(d.AddressOfNames, t.NameCount, 4);
    // Names and name ordinals are parallel arrays, so the count must fit both.
    t.NameCount = fits(d.AddressOfNameOrdinals, t.NameCount, 2);
    t.Functions = image.Base + d.AddressOfFunctions;
    t.Names = image.Base + d.AddressOfNames;
    t.Ordinals = image.Base + d.AddressOfNameOrdinals;
    // A module that exports by ordinal alone still succeeds, with NameCount 0.
    return t.FunctionCount > 0;
}

}  // namespace ProcessView
