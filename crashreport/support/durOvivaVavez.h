// Unit durOvivaVavez of package _brx.bpl: stack traces of threads, named from
// the symbol tables our modules carry, and the progress indicator shown while
// a report is composed.
//
// Symbol tables: every module we build carries the resource "CODEMAP" of type
// "REZ" (made by scripts/gen_codemap.py at link time): routine ranges, names,
// source files and line tables. Modules without one (the system's) are named
// by their nearest export. Each module's table is read once and kept.
//
// Nothing here raises or faults: memory is read only through guarded reads,
// and a trace over garbage is shorter or less named, never endless.
#pragma once
#include <cstdint>
#include <string>

#include "BrxApi.h"

extern "C" {
// Unit entries: the initialisation lets the disassembler name code from the
// symbol tables; the finalisation stops that. Never raise.
BRX_API void durOvivaVavez_Initialization();
BRX_API void durOvivaVavez_Finalization();
}

namespace durOvivaVavez {

// A progress indicator: 0 is none, and every routine below accepts 0.
typedef uint32_t TProgressHandle;

// The stack trace of one thread, innermost frame first, one frame a line,
// lines separated by CR LF (none after the last). Frames come from the frame
// pointer chain and from a scan of the stack between stackPointer and
// stackTop for return addresses: a value counts only when it points into code
// of a loaded module just after a call instruction, and, unless the frame
// chain passes through it, when that call (direct, or through an import stub
// or a slot) leads to the start of the routine of the frame above it. An
// indirect call, whose target is unknown, counts when the frame outside it
// proves it: that frame's call (also one through a slot of its caller's
// frame) reached the candidate's routine, which keeps a frame pointer, and
// no other value between the two frames returns into that routine; or,
// beyond the chain, when its own caller is proven. Stale return addresses of finished calls are
// left out; so is an unconfirmed copy of the frame above it. Confirmed frames
// equal to the one above them (a recursion from one call site) show as that
// one line followed by a note of how many more there are,
// "   ... mais 28 vezes" ("   ... mais 1 vez"); the trace holds at most 256
// frames, however few lines they make. Code without frame pointers is traced
// the same way.
//
// A line (columns aligned over the trace):
//   "0040123D  Orq.exe       Report.cpp     212 +04  ComposeBugReport(...) + 0x2D"
//   "7B00E7A2  kernel32.dll                          Sleep + 0x12"
// address, module, source file, line and the offset of the address from the
// line's first byte, then the routine and the offset in it (for modules
// without a symbol table: the nearest export below, or nothing). Return
// addresses are looked up one byte back: the call, not what follows it.
//
// Options (all off: every confirmed frame, plain columns):
//   stackOptionA  hide frames in modules without a symbol table (the system's)
//   stackOptionB  also show stack values that look like return addresses but
//                 that no frame confirms, marked "?" after the address
//   stackOptionC  show module-relative offsets ("Orq.exe+123D") and the stack
//                 slot each return address was found at ("@0012FF40")
//
// currentAddress: the thread's instruction pointer, or the exception address
// for the failing thread; the first line (nil: none). For a failing thread
// whose exception was raised (not external), it is the return address of the
// raising call: the frames inside that call (the raise itself) are left out,
// and the next line is the raising routine's caller. creationAddress, when
// not nil, is traced as the last line, separated by CR LF (the report puts
// its creator line before it). For the failing thread (failingThread on),
// *disAsmStart (when given) is set to the start of the routine containing the
// exception address; when the exception was raised by the run-time library
// (_rtl.bpl) on behalf of its caller and is not external, to the routine of
// the first frame outside it, and *exceptAddr (when given) then becomes that
// frame's call instruction. Both slots are left alone when nothing is found.
// progress: the indicator whose current area the scan advances (0: none).
// A stack range that is empty or reversed gives the current address only;
// a trace where nothing is found gives "- ???".
BRX_API std::string StackTrace(bool stackOptionA, bool stackOptionB, bool stackOptionC, const void* currentAddress,
                               bool failingThread, bool externalException, uint32_t stackPointer, uint32_t stackTop,
                               const void* creationAddress, void** exceptAddr, void** disAsmStart,
                               TProgressHandle progress, uint32_t framePointer);

// ---- Symbols ------------------------------------------------------------------

// What is known about one code address.
struct TCodeLocation {
    bool InModule;             // the address lies in a loaded module
    void* ModuleBase;          // its base (nil when not InModule)
    std::string Module;        // its file name without directory
    bool HasSymbols;           // the module carries a readable symbol table
    std::string Routine;       // routine name (or nearest export), empty when unknown
    void* RoutineStart;        // its first byte, nil when unknown
    std::string SourceFile;    // source file name without directory, empty when unknown
    uint32_t Line;             // 0 when unknown
    void* LineStart;           // first byte of the line's code, nil when unknown
};

// Names address (taken as it is: pass a return address minus 1). False, with
// the location cleared, when the address is in no loaded module. Thread-safe;
// takes the unit's lock for at most half a second (then gives the module only).
BRX_API bool LookupCode(const void* address, TCodeLocation& location);

// The unit's own lock (a CRITICAL_SECTION), held for the whole of a trace or
// a lookup: a thread suspended while it holds it would make every other
// trace wait for it, so a freeze judges its threads by it too. Never nil.
BRX_API const void* TracerLockSection();

// ---- Progress indicator ---------------------------------------------------------
// Driven by the thread that composes a report: a small top-level window with
// a bar, without activation, which appears only once a quarter of a second
// has passed since NewProgressBar and is repainted as areas are done. The
// window has a thread of its own (the window system's locks may be held by a
// thread suspended for the report: then the indicator waits, not the
// composer, which waits at most a tenth of a second for the window to be
// made and not at all for it to go). The routines below must be called from the
// thread that made the indicator; calls from others are refused.

// A new indicator (nothing shown yet); 0 when none can be made.
BRX_API TProgressHandle NewProgressBar();
// Registers the indicator's window class (with its cursor, a resource: the
// loader's lock) ahead of the first NewProgressBar. Idempotent.
BRX_API void PrepareProgressBar();
// Registers one area of work of that weight (areas are done in the order added).
BRX_API void AddProgressArea(TProgressHandle handle, uint64_t weight);
// Marks the next area done.
BRX_API void ProgressAreaDone(TProgressHandle handle);
// Removes the indicator and sets handle to 0; its window goes soon after (its
// thread destroys it); 0 does nothing.
BRX_API void CloseProgressBar(TProgressHandle& handle);
// The indicator's window (an HWND; nil while not shown or for a handle that
// is not a live indicator of this thread) and the fraction done, 0 to 1.
BRX_API void* ProgressWindow(TProgressHandle handle, double* fraction);

}  // namespace durOvivaVavez
