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

// ---- The process block and the loader's list -----------------------------------

const uint32_t kPebLdr = 0x0C;             // PEB: PEB_LDR_DATA*
const uint32_t kPebFastPebLock = 0x1C;     // PEB: RTL_CRITICAL_SECTION* FastPebLock
const uint32_t kPebLoaderLock = 0xA0;      // PEB: RTL_CRITICAL_SECTION* LoaderLock
const uint32_t kLdrInLoadOrder = 0x0C;     // PEB_LDR_DATA: InLoadOrderModuleList (LIST_ENTRY)
const uint32_t kEntryDllBase = 0x18;       // LDR_DATA_TABLE_ENTRY (from its InLoadOrderLinks)
const uint32_t kEntrySizeOfImage = 0x20;
const uint32_t kEntryBaseDllName = 0x2C;   // UNICODE_STRING
// The calling process's block (fs:[0x30]).
BRX_API uint32_t ProcessBlock();
// Calls visit(base, size of image, entry) for each module of the loader's
// list, in load order, read without the loader lock (a thread holding it may
// be suspended); stops when visit returns false. At most 2048 entries.
typedef bool (*TVisitModule)(uint32_t base, uint32_t size, uint32_t entry, void* context);
BRX_API void ForEachLoadedModule(TVisitModule visit, void* context);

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

}  // namespace ProcessView
