// StackTrace: the frames of one thread as text, and naming of code addresses.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "Modules.h"
#include "Progress.h"
#include "System.h"
#include "Walk.h"
#include "dadAdoVuz.h"
#include "durOvivaVavez.h"

namespace durOvivaVavez {

namespace {

const int MaxFrames = 256;
const unsigned TraceLockMs = 500;

// What one line shows. The texts point into the module table and the symbol
// tables (valid while the unit's lock is held), or into the line's own
// buffer for an export's name; each is shown cut to the length given.
struct TLine {
    uint32_t Address, Slot, ModuleBase;
    char Mark;                 // '?' for unconfirmed frames
    const char* Module;
    const char* File;
    const char* Routine;
    unsigned ModuleLength, FileLength, RoutineLength;
    uint32_t Line, LineOffset;
    bool HasLine;
    uint32_t RoutineOffset;
    bool HasRoutine, HasSymbols, InModule;
    int Repeats;               // identical frames right below this one, shown as a note
    char ExportName[200];
};

// Texts longer than these are cut.
const unsigned ModuleTextMax = 63, FileTextMax = 63, RoutineTextMax = 199;

unsigned Cut(unsigned length, unsigned max) { return length < max ? length : max; }

unsigned CutLength(const char* text, unsigned max) {
    unsigned n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

// Fills the line for address; lookup is the byte to name (address - 1 for a
// return address).
void Describe(uint32_t address, uint32_t lookup, TLine& line) {
    line.Address = address;
    line.Slot = line.ModuleBase = 0;
    line.Mark = ' ';
    line.Module = line.File = line.Routine = "";
    line.ModuleLength = line.FileLength = line.RoutineLength = 0;
    line.Line = line.LineOffset = line.RoutineOffset = 0;
    line.HasLine = line.HasRoutine = line.HasSymbols = line.InModule = false;
    line.Repeats = 0;
    TModuleInfo* m = ModuleAt(lookup);
    if (!m) return;
    line.InModule = true;
    line.ModuleBase = m->Base;
    line.Module = m->Name[0] ? m->Name : "?";
    line.ModuleLength = m->Name[0] ? Cut(m->NameLength, ModuleTextMax) : 1;
    TSymbol symbol;
    if (SymbolAt(m, lookup, symbol)) {
        line.HasSymbols = line.HasRoutine = true;
        line.Routine = symbol.Name;
        line.RoutineLength = Cut(symbol.NameLength, RoutineTextMax);
        line.RoutineOffset = lookup - symbol.Start;
        if (symbol.File) {
            line.HasLine = true;
            line.File = symbol.File;
            line.FileLength = Cut(symbol.FileLength, FileTextMax);
            line.Line = symbol.Line;
            line.LineOffset = lookup - symbol.LineStart;
        }
        return;
    }
    line.HasSymbols = HasSymbols(m);
    uint32_t start;
    if (ExportAt(m, lookup, start, line.ExportName, sizeof line.ExportName)) {
        line.HasRoutine = true;
        line.Routine = line.ExportName;
        line.RoutineLength = CutLength(line.ExportName, RoutineTextMax);
        line.RoutineOffset = lookup - start;
    }
}

// Writing a trace's text into a buffer sized for it beforehand.
struct TWriter {
    char* At;
    void Text(const char* text, unsigned n) {
        memcpy(At, text, n);
        At += n;
    }
    void Text(const char* text) { Text(text, unsigned(strlen(text))); }
    void Spaces(unsigned n) {
        memset(At, ' ', n);
        At += n;
    }
    // Upper-case hexadecimal, at least digits wide (zero-filled).
    void Hex(uint32_t value, unsigned digits = 1) {
        char b[8];
        unsigned n = 0;
        do {
            b[n++] = "0123456789ABCDEF"[value & 15];
            value >>= 4;
        } while (value);
        while (n < digits) b[n++] = '0';
        while (n) *At++ = b[--n];
    }
    void Decimal(uint32_t value) {
        char b[10];
        unsigned n = 0;
        do {
            b[n++] = char('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) *At++ = b[--n];
    }
};

unsigned HexDigits(uint32_t value) {
    unsigned n = 1;
    while (value >>= 4) ++n;
    return n;
}
unsigned DecimalDigits(uint32_t value) {
    unsigned n = 1;
    while (value >= 10) value /= 10, ++n;
    return n;
}

// The longest a line can be: the line break, address and mark, slot, module
// column (with its offset), file column with line and offset, routine and
// offset, a note of repeats.
const size_t LineTextMax = 2 + 9 + 10 + 1 + (sizeof TModuleInfo().Name + 9) + (FileTextMax + 1 + 10 + 4 + 8) +
                           (RoutineTextMax + 5 + 8) + (15 + 11 + 6);
char text[(MaxFrames + 1) * LineTextMax];

// Columns: address (and with option C the stack slot), module (with option C
// and its offset), source file, line and offset from the line's first byte,
// routine and offset in it. Widths fit the longest entry of the trace. The
// offsets shown are those of the byte looked up: for a return address, the
// last byte of its call.
std::string Format(const TLine* lines, int count, bool relative) {
    unsigned moduleWidth = 0, fileWidth = 0;
    for (int i = 0; i < count; ++i) {
        unsigned n = lines[i].ModuleLength;
        if (relative && lines[i].InModule) n += 1 + HexDigits(lines[i].Address - lines[i].ModuleBase);
        if (n > moduleWidth) moduleWidth = n;
        if (lines[i].FileLength > fileWidth) fileWidth = lines[i].FileLength;
    }
    // The text is written into the unit's scratch (the caller holds the
    // unit's lock), then copied once into the string returned.
    TWriter w{text};
    for (int i = 0; i < count; ++i) {
        const TLine& l = lines[i];
        char* const lineStart = w.At;
        if (i) w.Text("\r\n", 2);
        w.Hex(l.Address, 8);
        *w.At++ = l.Mark;
        if (relative) {
            if (l.Slot) {
                w.Text(" @", 2);
                w.Hex(l.Slot, 8);
            } else {
                w.Spaces(10);
            }
        }
        *w.At++ = ' ';
        unsigned moduleLength = l.ModuleLength;
        w.Text(l.Module, l.ModuleLength);
        if (relative && l.InModule) {
            *w.At++ = '+';
            w.Hex(l.Address - l.ModuleBase);
            moduleLength += 1 + HexDigits(l.Address - l.ModuleBase);
        }
        w.Spaces(moduleWidth + 1 - moduleLength);
        if (fileWidth) {
            w.Text(l.File, l.FileLength);
            w.Spaces(fileWidth - l.FileLength + 1);
            if (l.HasLine) {
                // The line right-aligned in 5, its offset left-aligned in 7.
                unsigned digits = DecimalDigits(l.Line);
                if (digits < 5) w.Spaces(5 - digits);
                w.Decimal(l.Line);
                w.Text(" +0x", 4);
                w.Hex(l.LineOffset);
                unsigned offsetLength = 3 + HexDigits(l.LineOffset);
                if (offsetLength < 7) w.Spaces(7 - offsetLength);
            } else {
                w.Spaces(5 + 1 + 7);
            }
        }
        if (l.HasRoutine) {
            w.Text(l.Routine, l.RoutineLength);
            if (l.RoutineOffset) {
                w.Text(" + 0x", 5);
                w.Hex(l.RoutineOffset);
            }
        } else if (!l.InModule) {
            *w.At++ = '?';
        }
        while (w.At > lineStart && w.At[-1] == ' ') --w.At;
        if (l.Repeats) {
            // A recursion keeps its depth: one line, and how often it repeats.
            w.Text("\r\n   ... mais ");
            if (l.Repeats < 0) {
                *w.At++ = '-';
                w.Decimal(0u - uint32_t(l.Repeats));
            } else {
                w.Decimal(uint32_t(l.Repeats));
            }
            w.Text(l.Repeats == 1 ? " vez" : " vezes");
        }
    }
    return std::string(text, size_t(w.At - text));
}

struct TProgressContext { TProgressHandle Handle; };
void ScanProgress(void* context, uint32_t bytes) {
    ProgressAdvance(static_cast<TProgressContext*>(context)->Handle, uint64_t(bytes) * 100);
}

struct TTraceArgs {
    bool OptionA, OptionB, OptionC;
    uint32_t Current;
    bool Failing, External;
    uint32_t StackPointer, StackTop, Creation;
    void** ExceptAddr;
    void** DisAsmStart;
    TProgressHandle Progress;
    uint32_t FramePointer;
    std::string* Result;
};

TFrame frames[MaxFrames];
TLine lines[MaxFrames + 1];

// The start of the routine around address: from the symbol table, else the
// nearest export (0 when neither knows it).
uint32_t RoutineStart(uint32_t address) {
    TModuleInfo* m = ModuleAt(address);
    TSymbol symbol;
    if (SymbolAt(m, address, symbol)) return symbol.Start;
    char name[8];
    uint32_t start;
    return ExportAt(m, address, start, name, sizeof name) && address - start < 0x1000 ? start : 0;
}

// Runs under the unit's lock and a guard: a fault here (a bug, not a bad
// stack: all reads are guarded) ends the trace, not the report.
void TraceBody(TTraceArgs& a) {
    RefreshModules();
    // A raised exception's address is the return address of the raising call.
    const bool currentIsReturn = a.Failing && !a.External;
    TProgressContext progress{a.Progress};
    TLiveWalk live;
    // The range scanned: as the walk cuts it (aligned, at most 16 MB).
    const uint32_t lo = (a.StackPointer + 3) & ~3u, top = a.StackTop & ~3u;
    const TWalkSource source = LiveWalkSource(live, lo, top > lo && top - lo > (16u << 20) ? lo + (16u << 20) : top);
    int count = WalkStack(source, a.Current, currentIsReturn, a.StackPointer, a.StackTop, a.FramePointer, a.OptionB, frames,
                          MaxFrames, a.Progress ? ScanProgress : nullptr, &progress);
    if (a.Failing && a.Current) {
        uint32_t at = currentIsReturn ? a.Current - 1 : a.Current, start = RoutineStart(at);
        TModuleInfo* m = ModuleAt(at);
        if (!a.External && m && m->IsRtl) {
            // Raised by the run-time library for its caller: show the caller's code.
            for (int i = 1; i < count; ++i) {
                TModuleInfo* outer = ModuleAt(frames[i].Address - 1);
                if (frames[i].Kind == fkUnconfirmed || (outer && outer->IsRtl)) continue;
                start = RoutineStart(frames[i].Address - 1);
                if (a.ExceptAddr && frames[i].CallSite) *a.ExceptAddr = reinterpret_cast<void*>(frames[i].CallSite);
                break;
            }
        }
        if (a.DisAsmStart && start) *a.DisAsmStart = reinterpret_cast<void*>(start);
    }
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const TFrame& f = frames[i];
        uint32_t lookup = f.Kind == fkCurrent && !currentIsReturn ? f.Address : f.Address - 1;
        Describe(f.Address, lookup, lines[n]);
        lines[n].Slot = f.Slot;
        lines[n].Mark = f.Kind == fkUnconfirmed ? '?' : ' ';
        // Option A hides modules without symbols, but never the current address.
        if (a.OptionA && f.Kind != fkCurrent && !lines[n].HasSymbols) continue;
        // Copies of the same return address next to each other: a recursion
        // from one call site keeps its depth (one line, and the count of the
        // other frames in a note below it); an unconfirmed copy (a stale one)
        // adds nothing.
        if (n && lines[n - 1].Address == f.Address) {
            if (f.Kind != fkUnconfirmed) {
                if (lines[n - 1].Mark == ' ') ++lines[n - 1].Repeats;
                lines[n - 1].Mark = ' ';
            }
            continue;
        }
        ++n;
    }
    if (a.Creation) {
        // The last line: where the thread was created (a return address).
        Describe(a.Creation, a.Creation - 1, lines[n]);
        *a.Result = n ? Format(lines, n + 1, a.OptionC) : "- ???\r\n" + Format(lines + n, 1, a.OptionC);
    } else {
        *a.Result = n ? Format(lines, n, a.OptionC) : std::string("- ???");
    }
}

// Names for the disassembly: "module!routine+0x12" from the symbol tables.
// Never waits for the lock (it runs while threads are frozen).
bool NameForDisassembly(const void* address, std::string& name) {
    TTracerLock lock(0);
    if (!lock.Held()) return false;
    bool named = false;
    System::TryExcept([&] {
        TModuleInfo* m = ModuleAt(uint32_t(address));
        if (!m) RefreshModules(), m = ModuleAt(uint32_t(address));
        TSymbol symbol;
        if (!SymbolAt(m, uint32_t(address), symbol)) return;
        char buf[16];
        name = m->Name;
        name += "!";
        name += symbol.Name;
        if (uint32_t(address) != symbol.Start) {
            wsprintfA(buf, "+0x%X", unsigned(uint32_t(address) - symbol.Start));
            name += buf;
        }
        named = true;
    }, [&](System::TObject*) { named = false; });
    return named;
}

}  // namespace

std::string StackTrace(bool stackOptionA, bool stackOptionB, bool stackOptionC, const void* currentAddress,
                       bool failingThread, bool externalException, uint32_t stackPointer, uint32_t stackTop,
                       const void* creationAddress, void** exceptAddr, void** disAsmStart, TProgressHandle progress,
                       uint32_t framePointer) {
    std::string result;
    // The lock is taken outside the guard: a fault unwinds without destructors.
    TTracerLock lock(TraceLockMs);
    if (!lock.Held()) {
        char buf[32];
        wsprintfA(buf, "%08X", unsigned(uint32_t(currentAddress)));
        return currentAddress ? std::string(buf) : std::string("- ???");
    }
    TTraceArgs args{stackOptionA, stackOptionB, stackOptionC, uint32_t(currentAddress), failingThread,
                    externalException, stackPointer, stackTop, uint32_t(creationAddress), exceptAddr,
                    disAsmStart, progress, framePointer, &result};
    bool failed = System::TryExcept([&] { TraceBody(args); }, [&](System::TObject*) {});
    if (failed && result.empty()) result = "- ???";
    return result;
}

bool LookupCode(const void* address, TCodeLocation& location) {
    location = TCodeLocation();
    TTracerLock lock(TraceLockMs);
    if (!lock.Held()) return false;
    bool found = false;
    System::TryExcept([&] {
        RefreshModules();
        TLine line;
        Describe(uint32_t(address), uint32_t(address), line);
        if (!line.InModule) return;
        TModuleInfo* m = ModuleAt(uint32_t(address));
        location.InModule = true;
        location.ModuleBase = reinterpret_cast<void*>(line.ModuleBase);
        location.Module.assign(line.Module, line.ModuleLength);
        location.HasSymbols = HasSymbols(m);
        if (line.HasRoutine) {
            location.Routine.assign(line.Routine, line.RoutineLength);
            location.RoutineStart = reinterpret_cast<void*>(uint32_t(address) - line.RoutineOffset);
        }
        if (line.HasLine) {
            location.SourceFile.assign(line.File, line.FileLength);
            location.Line = line.Line;
            location.LineStart = reinterpret_cast<void*>(uint32_t(address) - line.LineOffset);
        }
        found = true;
    }, [&](System::TObject*) { found = false; });
    return found;
}

}  // namespace durOvivaVavez

// The disassembler names code from the symbol tables while this unit is
// initialised, and only then.
extern "C" {
void durOvivaVavez_Initialization() { dadAdoVuz::SetSymbolNameProc(durOvivaVavez::NameForDisassembly); }
void durOvivaVavez_Finalization() { dadAdoVuz::SetSymbolNameProc(nullptr); }
}
