// The symbol table a module carries (resource "CODEMAP" of type "REZ", made by
// scripts/gen_codemap.py, which describes the format): deciphering, checking
// and lookups. Pure code over bytes: it reads only the buffer it is given.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace durOvivaVavez {

struct TCodeMapRoutine { uint32_t Start, End, Name; };
struct TCodeMapLine { uint32_t Address, FileLine; };  // file index << 20 | line; line 0: no line

// A checked table (a plain record: TCodeMap() is the empty map). Points into the buffer it was opened over, which must live
// as long as it is used.
struct TCodeMap {
    uint32_t SizeOfImage, TimeDateStamp;
    const TCodeMapRoutine* Routines;
    uint32_t RoutineCount;
    const TCodeMapLine* Lines;
    uint32_t LineCount;
    const uint32_t* Files;
    uint32_t FileCount;
    const char* Strings;
    uint32_t StringsSize;

    // Checks the table's layout (counts fit, routines sorted and not
    // overlapping, lines sorted, every offset inside the pool and every name
    // terminated there). False, leaving the map empty, when any check fails.
    bool Open(const void* table, size_t size);

    // The routine containing rva, or nullptr (binary search).
    const TCodeMapRoutine* RoutineAt(uint32_t rva) const;
    // The line in effect at rva within routine (nullptr when none, or when
    // the entry in effect lies before the routine's start or ends a sequence).
    const TCodeMapLine* LineAt(uint32_t rva, const TCodeMapRoutine* routine) const;
    const char* Name(const TCodeMapRoutine& r) const { return Strings + r.Name; }
    const char* FileName(const TCodeMapLine& l) const;
    static uint32_t LineNumber(const TCodeMapLine& l) { return l.FileLine & 0xFFFFF; }
};

// Deciphers a resource ("OCMZ", length, CRC-32, key, enciphered table) into
// out, which must hold at least CodeMapTableSize(resource, size) bytes. False
// when the resource is truncated, of another kind or fails its CRC.
size_t CodeMapTableSize(const void* resource, size_t size);
bool DecipherCodeMap(const void* resource, size_t size, void* out);

// CRC-32 (the zlib polynomial), for the check above and for tests.
uint32_t Crc32(const void* data, size_t size);

}  // namespace durOvivaVavez
