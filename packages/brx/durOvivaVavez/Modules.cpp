// Loaded modules: the loader's list, each module's PE headers, exports and
// symbol resource, read with guarded reads.
#include "Modules.h"

#include <stddef.h>
#include <string.h>
#include <windows.h>

#include "ProcessView.h"
#include "durOvivaVavez.h"

namespace durOvivaVavez {

namespace {

const int MaxModules = 512;
const uint32_t MaxExportDistance = 0x10000;   // farther than this an export names nothing
const uint32_t MaxSymbolResource = 64u << 20;

TModuleInfo modules[MaxModules];  // sorted by Base
int moduleCount;
uint32_t codeLo, codeHi;
int lastCodeModule;  // the module IsCodeAddress found last (an index, checked against moduleCount)
// Which 64 KB of the address space hold code of some module: one bit each,
// made again when a module comes or goes. Most values on a stack that are
// not code (heap and data pointers) are refused by it at once.
uint32_t codeGranules[65536 / 32];
bool layoutChanged = true;
bool InCodeGranule(uint32_t address) { return codeGranules[address >> 21] & (1u << ((address >> 16) & 31)); }

// Lookups in the symbol tables, kept between traces (the same return
// addresses come back in every trace of a thread and in many threads): a
// direct-mapped table whose entries carry the tables' generation, which
// changes whenever a module's tables are read or released, so nothing found
// in a table gone or replaced is used again.
uint32_t tablesGeneration = 1;
struct TSymbolMemo {
    uint32_t Generation, Address;
    const TModuleInfo* Module;
    bool Found;
    TSymbol Symbol;
};
const unsigned SymbolMemoSize = 1024;  // a power of two
TSymbolMemo symbolMemo[SymbolMemoSize];
void TablesChanged() {
    if (++tablesGeneration == 0) {  // the numbers came round: forget every entry
        for (unsigned i = 0; i < SymbolMemoSize; ++i) symbolMemo[i].Generation = 0;
        tablesGeneration = 1;
    }
}

// Tables live on a heap of their own: the process heap's lock may be held by
// a thread suspended for the report.
HANDLE PrivateHeap() {
    static HANDLE heap;
    if (!heap) heap = HeapCreate(0, 0, 0);
    return heap;
}
void* Alloc(size_t size) { return PrivateHeap() ? HeapAlloc(PrivateHeap(), 0, size) : nullptr; }
void Release(void* p) { if (p) HeapFree(PrivateHeap(), 0, p); }

// Everything read here lies in module images or the loader's records: no
// guard pages there.
template <class T> bool Read(uint32_t address, T& value) { return ProcessView::ReadValue(address, value); }
bool ReadBytes(uint32_t address, void* out, size_t count) { return ProcessView::Read(address, count, out); }

// A zero-terminated text, read in pieces of 32 bytes (most names fit in
// one), never across the end of a page: one guarded read instead of one a
// byte.
bool ReadText(uint32_t address, char* buffer, unsigned size) {
    unsigned done = 0;
    while (done + 1 < size) {
        unsigned chunk = 0x1000 - ((address + done) & 0xFFF);
        if (chunk > 32) chunk = 32;
        if (chunk > size - 1 - done) chunk = size - 1 - done;
        if (!ReadBytes(address + done, buffer + done, chunk)) break;
        if (memchr(buffer + done, 0, chunk)) return true;
        done += chunk;
    }
    buffer[done] = 0;
    return done > 0;
}

CRITICAL_SECTION lock;
struct TLockInit {
    TLockInit() { InitializeCriticalSection(&lock); }
    ~TLockInit() { DeleteCriticalSection(&lock); }
} lockInit;

void ReleaseModule(TModuleInfo& m) {
    layoutChanged = true;
    if (m.MapBuffer) TablesChanged();
    Release(m.MapBuffer);
    Release(m.Exports);
    memset(&m, 0, sizeof m);
}

// Where the NT headers begin.
uint32_t NtOffset(const ProcessView::TImageHeaders& image) {
    return image.Sections - image.Base - image.Nt.FileHeader.SizeOfOptionalHeader -
           offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
}

// How much of the NT headers the identity check needs: up to the check sum,
// or up to the resource directory's entry when the symbol resource is looked
// for again.
const uint32_t NtThroughCheckSum =
    offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum) + 4;
const uint32_t NtThroughResources = offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                    offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                                    (IMAGE_DIRECTORY_ENTRY_RESOURCE + 1) * sizeof(IMAGE_DATA_DIRECTORY);

// The image's headers for the identity check, checked as
// ProcessView::ReadImageHeaders checks them. When the DOS header still points
// where it did, the DOS header and the first ntBytes of the NT headers are
// read at once (this runs for every module at every trace): then only those
// bytes of image.Nt are set, and the caller reads no others. Otherwise, or
// when that read fails, as ReadImageHeaders reads them.
bool ReadHeaders(TModuleInfo& m, ProcessView::TImageHeaders& image, uint32_t ntBytes) {
    const uint32_t at = m.NtOffset;
    alignas(4) unsigned char b[0x400 + sizeof(IMAGE_NT_HEADERS32)];  // aligned: copied a word at a time
    if (at >= sizeof(IMAGE_DOS_HEADER) && at <= 0x400 && ReadBytes(m.Base, b, at + ntBytes)) {
        IMAGE_DOS_HEADER dos;
        memcpy(&dos, b, sizeof dos);
        if (dos.e_magic == IMAGE_DOS_SIGNATURE && uint32_t(dos.e_lfanew) == at) {
            memcpy(&image.Nt, b + at, ntBytes);
            if (image.Nt.Signature != IMAGE_NT_SIGNATURE || image.Nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
                return false;
            image.Base = m.Base;
            image.Sections = m.Base + at + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                             image.Nt.FileHeader.SizeOfOptionalHeader;
            image.SectionCount = image.Nt.FileHeader.NumberOfSections < 96 ? image.Nt.FileHeader.NumberOfSections : 96;
            return true;
        }
    }
    if (!ProcessView::ReadImageHeaders(m.Base, image)) return false;
    m.NtOffset = NtOffset(image);
    return true;
}

// Headers of the image at base: size, stamp, executable sections.
bool ReadImage(uint32_t base, TModuleInfo& m) {
    ProcessView::TImageHeaders image;
    if (!ProcessView::ReadImageHeaders(base, image)) return false;
    m.NtOffset = NtOffset(image);
    m.Base = base;
    m.End = base + image.Nt.OptionalHeader.SizeOfImage;
    m.TimeDateStamp = image.Nt.FileHeader.TimeDateStamp;
    m.CheckSum = image.Nt.OptionalHeader.CheckSum;
    m.CodeCount = 0;
    for (unsigned i = 0; i < image.SectionCount && m.CodeCount < 8; ++i) {
        IMAGE_SECTION_HEADER s;
        if (!ProcessView::ReadImageSection(image, i, s)) break;
        if (!(s.Characteristics & IMAGE_SCN_MEM_EXECUTE) || !s.Misc.VirtualSize) continue;
        m.CodeLo[m.CodeCount] = base + s.VirtualAddress;
        m.CodeHi[m.CodeCount] = base + s.VirtualAddress + s.Misc.VirtualSize;
        ++m.CodeCount;
    }
    return m.End > m.Base;
}

void SetName(TModuleInfo& m, uint32_t unicodeString) {
    struct { USHORT Length, MaximumLength; uint32_t Buffer; } us;
    wchar_t text[64];
    m.Name[0] = 0;
    if (!Read(unicodeString, us) || !us.Buffer) return;
    unsigned n = us.Length / 2;
    if (n > 63) n = 63;
    if (!ReadBytes(us.Buffer, text, n * 2)) return;
    for (unsigned i = 0; i < n; ++i) m.Name[i] = text[i] < 256 ? char(text[i]) : '?';
    m.Name[n] = 0;
    m.NameLength = unsigned(strlen(m.Name));
    m.IsRtl = lstrcmpiA(m.Name, "_rtl.bpl") == 0;
}

// The resource REZ/CODEMAP of the image, found by walking its resource
// directory (FindResource would take the loader lock), from its headers.
bool FindCodeMapResource(const TModuleInfo& m, const ProcessView::TImageHeaders& image, uint32_t& address,
                         uint32_t& size) {
    uint32_t root, rootSize;
    if (!ProcessView::ImageDirectory(image, IMAGE_DIRECTORY_ENTRY_RESOURCE, root, rootSize)) return false;
    // One level: the entry named `name` (or the first entry when name is nil).
    // The entries are read sixteen at a time; where a piece cannot be read
    // whole, one at a time up to the first that cannot.
    auto find = [&](uint32_t directory, const wchar_t* name, uint32_t& target) {
        IMAGE_RESOURCE_DIRECTORY d;
        if (!Read(directory, d)) return false;
        const unsigned count = d.NumberOfNamedEntries + d.NumberOfIdEntries < 4096u
                                   ? d.NumberOfNamedEntries + d.NumberOfIdEntries : 4096u;
        for (unsigned i = 0; i < count;) {
            IMAGE_RESOURCE_DIRECTORY_ENTRY piece[16];
            const uint32_t at = directory + sizeof d + i * sizeof piece[0];
            unsigned n = count - i < 16 ? count - i : 16;
            bool cut = false;
            if (!ReadBytes(at, piece, n * sizeof piece[0])) {
                unsigned readable = 0;
                while (readable < n && Read(at + readable * sizeof piece[0], piece[readable])) ++readable;
                n = readable;
                cut = true;
            }
            for (unsigned k = 0; k < n; ++k) {
                const IMAGE_RESOURCE_DIRECTORY_ENTRY& e = piece[k];
                if (name) {
                    if (!e.NameIsString) continue;
                    WORD length;
                    wchar_t text[16];
                    size_t want = wcslen(name);
                    if (!Read(root + e.NameOffset, length) || length != want ||
                        !ReadBytes(root + e.NameOffset + 2, text, length * 2) ||
                        memcmp(text, name, length * 2) != 0)
                        continue;
                }
                target = e.OffsetToData;
                return true;
            }
            if (cut) return false;
            i += n;
        }
        return false;
    };
    uint32_t names, languages, leaf;
    if (!find(root, L"REZ", names) || !(names & 0x80000000) ||
        !find(root + (names & 0x7FFFFFFF), L"CODEMAP", languages) || !(languages & 0x80000000) ||
        !find(root + (languages & 0x7FFFFFFF), nullptr, leaf) || (leaf & 0x80000000))
        return false;
    IMAGE_RESOURCE_DATA_ENTRY data;
    if (!Read(root + leaf, data)) return false;
    address = m.Base + data.OffsetToData;
    size = data.Size;
    return data.Size > 0 && data.Size <= MaxSymbolResource && address >= m.Base && address + size <= m.End;
}

bool FindCodeMapResource(const TModuleInfo& m, uint32_t& address, uint32_t& size) {
    ProcessView::TImageHeaders image;
    return ProcessView::ReadImageHeaders(m.Base, image) && FindCodeMapResource(m, image, address, size);
}

void LoadSymbols(TModuleInfo& m) {
    m.SymbolsTried = true;
    TablesChanged();
    uint32_t address, size;
    if (!FindCodeMapResource(m, address, size) || !ReadBytes(address, m.MapStamp, sizeof m.MapStamp)) return;
    m.MapAddress = address;
    void* resource = Alloc(size);
    if (!resource) return;
    if (ReadBytes(address, resource, size)) {
        size_t length = CodeMapTableSize(resource, size);
        void* table = length ? Alloc(length + 8) : nullptr;
        if (table && DecipherCodeMap(resource, size, table) && m.Map.Open(table, length) &&
            m.Map.SizeOfImage <= m.End - m.Base && m.Map.TimeDateStamp == m.TimeDateStamp) {
            m.MapBuffer = table;
        } else {
            Release(table);
            m.Map = TCodeMap();
        }
    }
    Release(resource);
}

void LoadExports(TModuleInfo& m) {
    m.ExportsTried = true;
    ProcessView::TImageHeaders image;
    ProcessView::TExportTable table;
    if (!ProcessView::ReadImageHeaders(m.Base, image) || !ProcessView::ReadExportTable(image, table)) return;
    const IMAGE_EXPORT_DIRECTORY& exp = table.Directory;
    uint32_t functions = table.FunctionCount;
    uint32_t names = table.NameCount < functions ? table.NameCount : functions;
    uint32_t* rvas = static_cast<uint32_t*>(Alloc(functions * 4 + 4));
    uint32_t* nameOf = static_cast<uint32_t*>(Alloc(functions * 4 + 4));
    uint32_t* nameRvas = static_cast<uint32_t*>(Alloc(names * 4 + 4));
    WORD* ordinals = static_cast<WORD*>(Alloc(names * 2 + 2));
    TExportEntry* entries = static_cast<TExportEntry*>(Alloc(functions * sizeof(TExportEntry) + 8));
    if (rvas && nameOf && nameRvas && ordinals && entries &&
        ReadBytes(table.Functions, rvas, functions * 4) &&
        (!names || (ReadBytes(table.Names, nameRvas, names * 4) && ReadBytes(table.Ordinals, ordinals, names * 2)))) {
        for (uint32_t i = 0; i < functions; ++i) nameOf[i] = 0;
        for (uint32_t n = 0; n < names; ++n)
            if (ordinals[n] < functions && !nameOf[ordinals[n]]) nameOf[ordinals[n]] = nameRvas[n];
        uint32_t count = 0;
        for (uint32_t i = 0; i < functions; ++i) {
            uint32_t f = rvas[i];
            if (!f || ProcessView::IsForwarder(table, f) || f >= m.End - m.Base) continue;
            // Unnamed exports keep their ordinal in NameRva's place, marked by the top bit.
            entries[count++] = {f, nameOf[i] ? nameOf[i] : 0x80000000u | (exp.Base + i)};
        }
        // Insertion sort is too slow for ntdll's thousands; a shell sort is enough here.
        for (uint32_t gap = count / 2; gap; gap /= 2)
            for (uint32_t i = gap; i < count; ++i)
                for (uint32_t j = i; j >= gap && entries[j - gap].Rva > entries[j].Rva; j -= gap) {
                    TExportEntry t = entries[j];
                    entries[j] = entries[j - gap];
                    entries[j - gap] = t;
                }
        m.Exports = entries;
        m.ExportCount = count;
        entries = nullptr;
    }
    Release(rvas);
    Release(nameOf);
    Release(nameRvas);
    Release(ordinals);
    Release(entries);
}

// Whether the image at m.Base is still the one m describes. An image
// unloaded and another loaded in its place can have the same size and
// stamp (a rebuilt module, a copy with other contents): its own check sum
// and its symbol resource's stamp tell them apart.
bool SameIdentity(TModuleInfo& m) {
    ProcessView::TImageHeaders image;
    if (!ReadHeaders(m, image, !m.MapAddress && m.SymbolsTried ? NtThroughResources : NtThroughCheckSum) ||
        m.Base + image.Nt.OptionalHeader.SizeOfImage != m.End ||
        image.Nt.FileHeader.TimeDateStamp != m.TimeDateStamp || image.Nt.OptionalHeader.CheckSum != m.CheckSum)
        return false;
    if (m.MapAddress) {
        uint32_t stamp[4];
        return ReadBytes(m.MapAddress, stamp, sizeof stamp) && memcmp(stamp, m.MapStamp, sizeof stamp) == 0;
    }
    uint32_t address, size;
    return !m.SymbolsTried || !FindCodeMapResource(m, image, address, size);
}

}  // namespace

TTracerLock::TTracerLock(unsigned timeoutMs) : held(false) {
    // Only this unit takes the lock, and never while it waits for anything
    // else; the wait is bounded because a holder may be a suspended thread.
    DWORD start = GetTickCount();
    while (!(held = TryEnterCriticalSection(&lock) != 0)) {
        if (GetTickCount() - start >= timeoutMs) return;
        Sleep(1);
    }
}

TTracerLock::~TTracerLock() {
    if (held) LeaveCriticalSection(&lock);
}

const void* TracerLockSection() { return &lock; }

void RefreshModules() {
    for (int i = 0; i < moduleCount; ++i) modules[i].Seen = false;
    // The loader's list, read without the loader lock.
    ProcessView::ForEachLoadedModule(
        [](uint32_t base, uint32_t size, uint32_t link, void*) {
            TModuleInfo* same = ModuleAt(base);
            if (same && same->Base == base && same->End - same->Base == size) {
                if (SameIdentity(*same)) {
                    same->Seen = true;  // known already: its tables are kept
                    return true;
                }
                ReleaseModule(*same);  // another image in the same place
                same->Base = base;
            }
            TModuleInfo fresh;
            memset(&fresh, 0, sizeof fresh);
            if (!base || !ReadImage(base, fresh)) return true;
            int at = 0;
            while (at < moduleCount && modules[at].Base < base) ++at;
            TModuleInfo* kept = at < moduleCount && modules[at].Base == base ? &modules[at] : nullptr;
            if (kept && (kept->End != fresh.End || kept->TimeDateStamp != fresh.TimeDateStamp)) {
                ReleaseModule(*kept);  // another image at the same place
                kept->Base = base;
            }
            if (!kept && moduleCount < MaxModules) {
                memmove(&modules[at + 1], &modules[at], (moduleCount - at) * sizeof modules[0]);
                memset(&modules[at], 0, sizeof modules[0]);
                ++moduleCount;
                kept = &modules[at];
            }
            if (kept) {
                if (!kept->End) {
                    *kept = fresh;
                    layoutChanged = true;
                    SetName(*kept, link + ProcessView::kEntryBaseDllName);
                }
                kept->Seen = true;
            }
            return true;
        },
        nullptr);
    int out = 0;
    for (int i = 0; i < moduleCount; ++i) {
        if (!modules[i].Seen) {
            ReleaseModule(modules[i]);
            continue;
        }
        if (out != i) memcpy(&modules[out], &modules[i], sizeof modules[0]);
        ++out;
    }
    if (out < moduleCount) memset(&modules[out], 0, (moduleCount - out) * sizeof modules[0]);
    moduleCount = out;
    codeLo = 0xFFFFFFFF;
    codeHi = 0;
    if (layoutChanged) memset(codeGranules, 0, sizeof codeGranules);
    for (int i = 0; i < moduleCount; ++i)
        for (int k = 0; k < modules[i].CodeCount; ++k) {
            if (modules[i].CodeLo[k] < codeLo) codeLo = modules[i].CodeLo[k];
            if (modules[i].CodeHi[k] > codeHi) codeHi = modules[i].CodeHi[k];
            if (layoutChanged && modules[i].CodeHi[k] > modules[i].CodeLo[k])
                for (uint32_t g = modules[i].CodeLo[k] >> 16; g <= (modules[i].CodeHi[k] - 1) >> 16; ++g)
                    codeGranules[g >> 5] |= 1u << (g & 31);
        }
    layoutChanged = false;
}

unsigned TextLength(const char* text) {
    unsigned n = 0;
    while (n < TextLengthMax && text[n]) ++n;
    return n;
}

// The routine around address in m's table, and its line.
bool LookUpSymbol(TModuleInfo* m, uint32_t address, TSymbol& symbol);

TModuleInfo* ModuleAt(uint32_t address) {
    int lo = 0, hi = moduleCount;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (modules[mid].Base <= address) lo = mid + 1; else hi = mid;
    }
    if (!lo || address >= modules[lo - 1].End) return nullptr;
    return &modules[lo - 1];
}

bool IsCodeAddress(uint32_t address, TModuleInfo** module) {
    if (address < codeLo || address >= codeHi || !InCodeGranule(address)) return false;
    // Values on a stack that point into code mostly point into the module of
    // the one before: that module is tried first.
    TModuleInfo* m = lastCodeModule < moduleCount ? &modules[lastCodeModule] : nullptr;
    if (!m || address < m->Base || address >= m->End) {
        m = ModuleAt(address);
        if (m) lastCodeModule = int(m - modules);
    }
    if (!m) return false;
    for (int k = 0; k < m->CodeCount; ++k)
        if (address >= m->CodeLo[k] && address < m->CodeHi[k]) {
            if (module) *module = m;
            return true;
        }
    return false;
}

void CodeBounds(uint32_t& lo, uint32_t& hi) {
    lo = codeLo;
    hi = codeHi;
}

bool HasSymbols(TModuleInfo* m) {
    if (!m) return false;
    if (!m->SymbolsTried) LoadSymbols(*m);
    return m->MapBuffer != nullptr;
}

bool SymbolAt(TModuleInfo* m, uint32_t address, TSymbol& symbol) {
    if (!HasSymbols(m) || address < m->Base || address >= m->End) return false;
    TSymbolMemo& e = symbolMemo[(address ^ (address >> 10) ^ (address >> 20)) & (SymbolMemoSize - 1)];
    if (e.Generation == tablesGeneration && e.Address == address && e.Module == m) {
        if (e.Found) symbol = e.Symbol;
        return e.Found;
    }
    e.Generation = tablesGeneration;
    e.Address = address;
    e.Module = m;
    e.Found = LookUpSymbol(m, address, e.Symbol);
    if (e.Found) symbol = e.Symbol;
    return e.Found;
}

bool LookUpSymbol(TModuleInfo* m, uint32_t address, TSymbol& symbol) {
    const uint32_t rva = address - m->Base;
    const TCodeMapRoutine* r = m->Map.RoutineAt(rva);
    if (!r) return false;
    symbol.Start = m->Base + r->Start;
    symbol.Name = m->Map.Name(*r);
    const TCodeMapLine* l = m->Map.LineAt(rva, r);
    symbol.File = l ? m->Map.FileName(*l) : nullptr;
    symbol.Line = l ? TCodeMap::LineNumber(*l) : 0;
    symbol.LineStart = l ? m->Base + l->Address : 0;
    symbol.NameLength = TextLength(symbol.Name);
    symbol.FileLength = symbol.File ? TextLength(symbol.File) : 0;
    return true;
}

bool RoutineStartAt(TModuleInfo* m, uint32_t address, uint32_t& start) {
    TSymbol symbol;
    if (!SymbolAt(m, address, symbol)) return false;
    start = symbol.Start;
    return true;
}

bool ExportAt(TModuleInfo* m, uint32_t address, uint32_t& start, char* name, unsigned size) {
    if (!m || address < m->Base || address >= m->End) return false;
    if (!m->ExportsTried) LoadExports(*m);
    const uint32_t rva = address - m->Base;
    uint32_t lo = 0, hi = m->ExportCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (m->Exports[mid].Rva <= rva) lo = mid + 1; else hi = mid;
    }
    if (!lo || rva - m->Exports[lo - 1].Rva >= MaxExportDistance) return false;
    // Of several names for one address, the first one listed.
    uint32_t at = lo - 1;
    while (at && m->Exports[at - 1].Rva == m->Exports[lo - 1].Rva) --at;
    const TExportEntry& e = m->Exports[at];
    start = m->Base + e.Rva;
    if (!name) {
    } else if (e.NameRva & 0x80000000u) {
        wsprintfA(name, "#%u", unsigned(e.NameRva & 0x7FFFFFFF));
    } else if (!ReadText(m->Base + e.NameRva, name, size)) {
        lstrcpynA(name, "?", size);
    }
    return true;
}

}  // namespace durOvivaVavez
