// Symbol table reading: the counterpart of scripts/gen_codemap.py.
#include "CodeMap.h"

#include <string.h>

namespace durOvivaVavez {

namespace {

const uint32_t TableMagic = 0x504D434F;     // "OCMP"
const uint32_t ResourceMagic = 0x5A4D434F;  // "OCMZ"
const uint32_t HeaderSize = 32, ResourceHeaderSize = 16;
const uint64_t Golden = 0x9E3779B97F4A7C15ull;

// Copied rather than dereferenced, so p needs no alignment.
uint32_t Get32(const unsigned char* p) { uint32_t v; memcpy(&v, p, 4); return v; }

}  // namespace

// Table-driven, one byte a step, with the low bit first; size 0 gives 0.
uint32_t Crc32(const void* data, size_t size) {
    static uint32_t table[256];
    static bool ready;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;  // idempotent: racing first callers write the same values
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The size test comes before the subtraction, which would otherwise wrap for a buffer shorter than
// the header. A stored length of 0 looks the same as a failure to callers.
size_t CodeMapTableSize(const void* resource, size_t size) {
    const unsigned char* r = static_cast<const unsigned char*>(resource);
    if (!r || size < ResourceHeaderSize || Get32(r) != ResourceMagic) return 0;
    uint32_t length = Get32(r + 4);
    return length <= size - ResourceHeaderSize ? length : 0;
}

// The sum is taken over the deciphered bytes, so out is already filled when a mismatch returns
// false; its contents must then be discarded.
bool DecipherCodeMap(const void* resource, size_t size, void* out) {
    size_t length = CodeMapTableSize(resource, size);
    if (!length) return false;
    const unsigned char* r = static_cast<const unsigned char*>(resource);
    uint32_t crc = Get32(r + 8);
    uint64_t state = uint64_t(Get32(r + 12)) * Golden;
    unsigned char* o = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < length; i += 8) {
        state += Golden;  // splitmix64: one step gives 8 key bytes
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Key bytes are used lowest first, and the last block may be short: with length 13 the
        // second pass writes only k = 0 to 4.
        for (size_t k = 0; k < 8 && i + k < length; ++k) o[i + k] = r[ResourceHeaderSize + i + k] ^ uint8_t(z >> (8 * k));
    }
    return Crc32(out, length) == crc;
}

bool TCodeMap::Open(const void* table, size_t size) {
    *this = TCodeMap();
    const unsigned char* t = static_cast<const unsigned char*>(table);
    if (!t || size < HeaderSize || Get32(t) != TableMagic || Get32(t + 4) != 1) return false;
    // The sections follow the header without gaps. With 2 routines, 3 lines and 1 file, lines
    // start at 32 + 24 = 56, files at 80 and strings at 84.
    uint32_t routines = Get32(t + 16), lines = Get32(t + 20), files = Get32(t + 24), strings = Get32(t + 28);
    // 64-bit sums: counts from a corrupted table must not wrap around.
    uint64_t need = uint64_t(HeaderSize) + uint64_t(routines) * 12 + uint64_t(lines) * 8 + uint64_t(files) * 4 + strings;
    // The order matters: need must fit before the pool's last byte is read, and strings must not
    // be 0 before 1 is subtracted. That last byte being zero ends every name whose offset is
    // inside the pool.
    if (need > size || strings == 0 || t[HeaderSize + size_t(routines) * 12 + size_t(lines) * 8 + size_t(files) * 4 + strings - 1] != 0)
        return false;
    // Filled in a local, so a check failing in the loops below leaves this map empty.
    TCodeMap m;
    m.SizeOfImage = Get32(t + 8);
    m.TimeDateStamp = Get32(t + 12);
    m.Routines = reinterpret_cast<const TCodeMapRoutine*>(t + HeaderSize);
    m.RoutineCount = routines;
    m.Lines = reinterpret_cast<const TCodeMapLine*>(t + HeaderSize + size_t(routines) * 12);
    m.LineCount = lines;
    m.Files = reinterpret_cast<const uint32_t*>(t + HeaderSize + size_t(routines) * 12 + size_t(lines) * 8);
    m.FileCount = files;
    m.Strings = reinterpret_cast<const char*>(m.Files + files);
    m.StringsSize = strings;
    for (uint32_t i = 0; i < routines; ++i) {
        const TCodeMapRoutine& r = m.Routines[i];
        // End is exclusive, so a routine may start exactly where the previous one ends. RoutineAt
        // relies on this order and on there being no overlap.
        if (r.End <= r.Start || r.Name >= strings || (i && r.Start < m.Routines[i - 1].End)) return false;
    }
    for (uint32_t i = 0; i < lines; ++i) {
        if ((i && m.Lines[i].Address < m.Lines[i - 1].Address) || (m.Lines[i].FileLine >> 20) >= files) return false;
    }
    for (uint32_t i = 0; i < files; ++i)
        if (m.Files[i] >= strings) return false;
    *this = m;
    return true;
}

// Since routines don't overlap, only the last one starting at or below rva can hold it. With
// [0x10, 0x20) and [0x30, 0x40), rva 0x25 finds the first, fails its End test and gives nullptr.
const TCodeMapRoutine* TCodeMap::RoutineAt(uint32_t rva) const {
    uint32_t lo = 0, hi = RoutineCount;  // first routine with Start > rva
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (Routines[mid].Start <= rva) lo = mid + 1; else hi = mid;
    }
    if (!lo) return nullptr;
    const TCodeMapRoutine* r = &Routines[lo - 1];
    return rva < r->End ? r : nullptr;
}

// Among entries with the same address the last one wins. Only the routine's start is tested, so
// rva itself must lie inside routine; a null routine skips that test.
const TCodeMapLine* TCodeMap::LineAt(uint32_t rva, const TCodeMapRoutine* routine) const {
    uint32_t lo = 0, hi = LineCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (Lines[mid].Address <= rva) lo = mid + 1; else hi = mid;
    }
    if (!lo) return nullptr;
    const TCodeMapLine* l = &Lines[lo - 1];
    if (LineNumber(*l) == 0 || (routine && l->Address < routine->Start)) return nullptr;
    return l;
}

const char* TCodeMap::FileName(const TCodeMapLine& l) const { return Strings + Files[l.FileLine >> 20]; }

}  // namespace durOvivaVavez
