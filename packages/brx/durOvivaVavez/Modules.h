// The loaded modules as the tracer sees them: their code ranges, export
// tables and symbol tables, read through guarded reads and kept between
// traces. Not thread-safe: callers hold the unit's lock (TTracerLock).
#pragma once
#include <stdint.h>

#include "CodeMap.h"

namespace durOvivaVavez {

struct TExportEntry { uint32_t Rva, NameRva; };

struct TModuleInfo {
    uint32_t Base, End;              // the image, [Base, End)
    uint32_t TimeDateStamp, CheckSum;
    uint32_t NtOffset;               // where the NT headers began when last read
    char Name[64];                   // file name, code page 1252
    unsigned NameLength;
    uint32_t CodeLo[8], CodeHi[8];   // executable sections, absolute
    int CodeCount;
    bool IsRtl;                      // the run-time library package
    bool Seen;                       // found by the latest refresh
    // Read on first use:
    bool SymbolsTried, ExportsTried;
    // The symbol resource as it was read: where, and its first 16 bytes (its
    // length, check sum and key), to tell when the image there was replaced.
    uint32_t MapAddress;
    uint32_t MapStamp[4];
    void* MapBuffer;                 // deciphered table (private heap), or nil
    TCodeMap Map;                    // valid when MapBuffer is set
    TExportEntry* Exports;           // sorted by Rva (private heap), or nil
    uint32_t ExportCount;
};

// The unit's lock: held for the whole of a trace or lookup. Waits at most
// timeoutMs; Held() tells whether it was had.
class TTracerLock {
public:
    explicit TTracerLock(unsigned timeoutMs);
    ~TTracerLock();
    bool Held() const { return held; }
private:
    bool held;
};

// Reads the loader's module list (the process environment block's, without
// the loader lock: a thread holding it may be suspended) and brings the kept
// modules up to date. Modules gone are released.
void RefreshModules();
// The module whose image holds address, or nullptr.
TModuleInfo* ModuleAt(uint32_t address);
// True when address lies in an executable section of a module (set *module).
bool IsCodeAddress(uint32_t address, TModuleInfo** module);
// Lowest and highest code address of all modules (a quick filter).
void CodeBounds(uint32_t& lo, uint32_t& hi);

// The routine containing address in the module's symbol table: its start
// (absolute), name and line; false when the module has no table or the table
// no routine there.
struct TSymbol {
    uint32_t Start;
    const char* Name;
    const char* File;    // nil when no line is known
    uint32_t Line;
    uint32_t LineStart;
    // The lengths of Name and File, at most TextLengthMax (longer texts are
    // cut by whoever shows them).
    unsigned NameLength, FileLength;
};
const unsigned TextLengthMax = 255;
bool SymbolAt(TModuleInfo* module, uint32_t address, TSymbol& symbol);
// The start of that routine alone (absolute); false as above.
bool RoutineStartAt(TModuleInfo* module, uint32_t address, uint32_t& start);
// The nearest export at or below address: its start and name copied into name
// (size bytes, "#ordinal" when unnamed; no name when name is nil); false when
// there is none in reach.
bool ExportAt(TModuleInfo* module, uint32_t address, uint32_t& start, char* name, unsigned size);
// Whether the module carries a readable symbol table (reads it on first use).
bool HasSymbols(TModuleInfo* module);

}  // namespace durOvivaVavez
