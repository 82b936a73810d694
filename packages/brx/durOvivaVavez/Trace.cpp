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

// What one line shows.
struct TLine {
    uint32_t Address, Slot, ModuleBase;
    char Mark;                 // '?' for unconfirmed frames
    char Module[64];
    char File[64];
    uint32_t Line, LineOffset;
    bool HasLine;
    char Routine[200];
    uint32_t RoutineOffset;
    bool HasRoutine, HasSymbols, InModule;
    int Repeats;               // identical frames right below this one, shown as a note
};

// Fills the line for address; lookup is the byte to name (address - 1 for a
// return address).
void Describe(uint32_t address, uint32_t lookup, TLine& line) {
    memset(&line, 0, sizeof line);
    line.Address = address;
    line.Mark = ' ';
    TModuleInfo* m = ModuleAt(lookup);
    if (!m) return;
    line.InModule = true;
    line.ModuleBase = m->Base;
    lstrcpynA(line.Module, m->Name[0] ? m->Name : "?", sizeof line.Module);
    TSymbol symbol;
    if (SymbolAt(m, lookup, symbol)) {
        line.HasSymbols = line.HasRoutine = true;
        lstrcpynA(line.Routine, symbol.Name, sizeof line.Routine);
        line.RoutineOffset = lookup - symbol.Start;
        if (symbol.File) {
            line.HasLine = true;
            lstrcpynA(line.File, symbol.File, sizeof line.File);
            line.Line = symbol.Line;
            line.LineOffset = lookup - symbol.LineStart;
        }
        return;
    }
    line.HasSymbols = HasSymbols(m);
    uint32_t start;
    if (ExportAt(m, lookup, start, line.Routine, sizeof line.Routine)) {
        line.HasRoutine = true;
        line.RoutineOffset = lookup - start;
    }
}

// The offsets shown are those of the byte looked up: for a return address,
// the last byte of its call.
void Append(std::string& out, const char* text, size_t width) {
    size_t n = strlen(text);
    out.append(text, n);
    if (n < width) out.append(width - n, ' ');
}

// Columns: address (and with option C the stack slot), module (with option C
// and its offset), source file, line and offset from the line's first byte,
// routine and offset in it. Widths fit the longest entry of the trace.
std::string Format(const TLine* lines, int count, bool relative) {
    size_t moduleWidth = 0, fileWidth = 0;
    char buf[64];
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(lines[i].Module);
        if (relative && lines[i].InModule) n += wsprintfA(buf, "+%X", unsigned(lines[i].Address - lines[i].ModuleBase));
        if (n > moduleWidth) moduleWidth = n;
        if (strlen(lines[i].File) > fileWidth) fileWidth = strlen(lines[i].File);
    }
    std::string out;
    for (int i = 0; i < count; ++i) {
        const TLine& l = lines[i];
        if (i) out += "\r\n";
        wsprintfA(buf, "%08X%c", unsigned(l.Address), l.Mark);
        out += buf;
        if (relative) {
            if (l.Slot) wsprintfA(buf, " @%08X", unsigned(l.Slot)); else lstrcpyA(buf, "          ");
            out += buf;
        }
        out += ' ';
        std::string module = l.Module;
        if (relative && l.InModule) {
            wsprintfA(buf, "+%X", unsigned(l.Address - l.ModuleBase));
            module += buf;
        }
        Append(out, module.c_str(), moduleWidth + 1);
        if (fileWidth) {
            Append(out, l.File, fileWidth);
            char offset[16];
            wsprintfA(offset, "+0x%X", unsigned(l.LineOffset));
            if (l.HasLine) wsprintfA(buf, " %5u %-7s", unsigned(l.Line), offset);
            else wsprintfA(buf, " %5s %-7s", "", "");
            out += buf;
        }
        if (l.HasRoutine) {
            out += l.Routine;
            if (l.RoutineOffset) {
                wsprintfA(buf, " + 0x%X", unsigned(l.RoutineOffset));
                out += buf;
            }
        } else if (!l.InModule) {
            out += "?";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (l.Repeats) {
            // A recursion keeps its depth: one line, and how often it repeats.
            wsprintfA(buf, "\r\n   ... mais %d %s", l.Repeats, l.Repeats == 1 ? "vez" : "vezes");
            out += buf;
        }
    }
    return out;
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
        location.Module = line.Module;
        location.HasSymbols = HasSymbols(m);
        if (line.HasRoutine) {
            location.Routine = line.Routine;
            location.RoutineStart = reinterpret_cast<void*>(uint32_t(address) - line.RoutineOffset);
        }
        if (line.HasLine) {
            location.SourceFile = line.File;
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
