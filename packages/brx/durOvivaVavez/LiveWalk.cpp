// The walk's source over this process: memory through the process view, the
// modules from the tracer's module table.
#include "Modules.h"
#include "ProcessView.h"
#include "Walk.h"

namespace durOvivaVavez {

namespace {

bool LiveRead(void* context, uint32_t address, void* out, size_t count) {
    const TLiveWalk& live = *static_cast<const TLiveWalk*>(context);
    // Inside a stack range found readable as a whole no guard page can be
    // met: no page check (a system call) for each read. Code and the
    // loader's records hold no guard pages either.
    const bool inStack = address < live.StackHi && address + count > live.StackLo;
    return ProcessView::Read(address, count, out,
                             inStack && !live.FastStack ? ProcessView::rcPages : ProcessView::rcGuard);
}

bool LiveIsCode(void*, uint32_t address) { return IsCodeAddress(address, nullptr); }

void LiveCodeBounds(void*, uint32_t& lo, uint32_t& hi) { CodeBounds(lo, hi); }

bool LiveRoutine(void*, uint32_t address, uint32_t& start, bool& exact) {
    TModuleInfo* m = ModuleAt(address);
    if (!m) return false;
    if (RoutineStartAt(m, address, start)) {
        exact = true;
        return true;
    }
    // Without a symbol table routine starts are not known: the nearest export
    // below bounds the routine, and nothing is believed farther than 64 KB.
    uint32_t floor = address - m->Base > 0x10000 ? address - 0x10000 : m->Base, exportStart;
    if (ExportAt(m, address, exportStart, nullptr, 0) && exportStart > floor) floor = exportStart;
    start = floor;
    exact = false;
    return true;
}

}  // namespace

TWalkSource LiveWalkSource(TLiveWalk& live, uint32_t stackLo, uint32_t stackHi) {
    live.StackLo = stackLo;
    live.StackHi = stackHi;
    live.FastStack = stackHi > stackLo && ProcessView::ReadableRange(stackLo, stackHi);
    return TWalkSource{LiveRead, LiveIsCode, LiveCodeBounds, LiveRoutine, &live};
}

}  // namespace durOvivaVavez
