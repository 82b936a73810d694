// The process view of package _brx.bpl: this process's own memory read
// without faulting, its PE images' headers, and the offsets of the process
// block and the loader's list, named once. The stack tracer, the
// disassembler's live layer, export naming and the crash reporter's freeze
// read the process through it.
//
// Nothing here raises or takes a lock: a read that meets memory it cannot
// read returns false, whatever it copied before stays in the buffer.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "BrxApi.h"

namespace ProcessView {

// ---- Memory ---------------------------------------------------------------------

enum TReadCheck {
    rcGuard,  // the copy runs under the light guard only: for images, loader
              // records and ranges known to hold no guard page (no system call)
    rcPages,  // every page is checked first (VirtualQuery): a guard page is
              // refused, not touched, so another thread's stack still grows
};
// Copies size bytes from address into buffer. The guard puts back the guard
// of a guard page it touched (rcGuard on a stack of another thread).
// Addresses below 64 KB and ranges that wrap are refused.
BRX_API bool Read(uint32_t address, size_t size, void* buffer, TReadCheck check = rcGuard);
template <class T> bool ReadValue(uint32_t address, T& value, TReadCheck check = rcGuard) {
    return Read(address, sizeof value, &value, check);
}
// True when every page of [lo, hi) is committed, readable and no guard page.
BRX_API bool ReadableRange(uint32_t lo, uint32_t hi);
// Calls body(context) under the light guard: true when it returned, false
// when a system exception (an access violation, say) ended it. The body's
// frames are then abandoned without unwinding and no exception object is
// made (making one names the faulting module: the loader's lock), so the
// body must leave what it holds where the caller can undo it.
BRX_API bool GuardedCall(void (*body)(void* context), void* context);

// ---- The process block and the loader's list -----------------------------------

const uint32_t kPebImageBase = 0x08;       // PEB: the executable's base
const uint32_t kPebLdr = 0x0C;             // PEB: PEB_LDR_DATA*
const uint32_t kPebFastPebLock = 0x1C;     // PEB: RTL_CRITICAL_SECTION* FastPebLock
const uint32_t kPebLoaderLock = 0xA0;      // PEB: RTL_CRITICAL_SECTION* LoaderLock
const uint32_t kLdrInLoadOrder = 0x0C;     // PEB_LDR_DATA: InLoadOrderModuleList (LIST_ENTRY)
const uint32_t kEntryDllBase = 0x18;       // LDR_DATA_TABLE_ENTRY (from its InLoadOrderLinks)
const uint32_t kEntrySizeOfImage = 0x20;
const uint32_t kEntryFullDllName = 0x24;   // UNICODE_STRING
const uint32_t kEntryBaseDllName = 0x2C;   // UNICODE_STRING
// The calling process's block (fs:[0x30]).
BRX_API uint32_t ProcessBlock();
// Calls visit(base, size of image, entry) for each module of the loader's
// list, in load order, read without the loader lock (a thread holding it may
// be suspended); stops when visit returns false. At most 2048 entries.
typedef bool (*TVisitModule)(uint32_t base, uint32_t size, uint32_t entry, void* context);
BRX_API void ForEachLoadedModule(TVisitModule visit, void* context);
// The full path of the module whose image starts at base, as the loader's
// list has it (what GetModuleFileNameW gives, read without the loader lock):
// at most capacity - 1 characters and a terminating zero in path; its length
// (0 when base is no module of the list, or its name cannot be read).
BRX_API size_t LoadedModulePath(uint32_t base, wchar_t* path, size_t capacity);
// The same for an entry of the list as ForEachLoadedModule gives it.
BRX_API size_t LoaderEntryPath(uint32_t entry, wchar_t* path, size_t capacity);

// ---- PE images -------------------------------------------------------------------

struct TImageHeaders {
    uint32_t Base;
    IMAGE_NT_HEADERS32 Nt;
    uint32_t Sections;      // address of the section table
    unsigned SectionCount;  // at most 96
};
// The headers of the 32-bit image at base; false when there is none.
BRX_API bool ReadImageHeaders(uint32_t base, TImageHeaders& image);
// Section i of the image.
BRX_API bool ReadImageSection(const TImageHeaders& image, unsigned i, IMAGE_SECTION_HEADER& section);
// A data directory of the image: its address and size (false when empty).
BRX_API bool ImageDirectory(const TImageHeaders& image, unsigned index, uint32_t& address, uint32_t& size);

// The first resource of a type (an id: RT_VERSION, ...) in the image, in
// the first name and language the resource directory lists: its address and
// size, checked to lie inside the image. False when there is none.
BRX_API bool FindImageResource(const TImageHeaders& image, uint32_t type, uint32_t& address, uint32_t& size);
// The file version of the image's version resource (dwFileVersionMS in the
// high half), read from the image in memory; 0 when it has none.
BRX_API uint64_t ImageFileVersion(uint32_t base);

// The export table of an image, its parts checked to lie inside the image.
struct TExportTable {
    uint32_t Base;                   // the image's
    uint32_t DirectoryRva, DirectorySize;
    IMAGE_EXPORT_DIRECTORY Directory;
    uint32_t FunctionCount, NameCount;  // NameCount never above FunctionCount's table's reach
    uint32_t Functions, Names, Ordinals;  // absolute addresses of the three tables
};
// False when the image has no (usable) export table.
BRX_API bool ReadExportTable(const TImageHeaders& image, TExportTable& table);
// Entry i of the address table (an RVA; 0 for an unused slot).
inline bool ExportFunctionRva(const TExportTable& t, uint32_t i, uint32_t& rva) {
    return i < t.FunctionCount && ReadValue(t.Functions + 4 * i, rva);
}
// Name i of the sorted name table: the name's RVA and its index into the address table.
inline bool ExportName(const TExportTable& t, uint32_t i, uint32_t& nameRva, WORD& functionIndex) {
    return i < t.NameCount && ReadValue(t.Names + 4 * i, nameRva) && ReadValue(t.Ordinals + 2 * i, functionIndex);
}
// Whether an address-table RVA is a forwarder (it points into the directory: a "MODULE.Name" text).
inline bool IsForwarder(const TExportTable& t, uint32_t rva) {
    return rva >= t.DirectoryRva && rva < t.DirectoryRva + t.DirectorySize;
}

}  // namespace ProcessView
