// Stack walking. A stack holds many values that look like code addresses
// (stale return addresses of calls long finished, routine pointers); a
// candidate is believed when the frame-pointer chain passes through it, or
// when its call instruction leads to the routine of the frame above it.
#include "Walk.h"

#include <windows.h>

#include "Guarded.h"
#include "Modules.h"
#include "dadAdoVuz.h"

namespace durOvivaVavez {

namespace {

const uint32_t MaxScan = 16u << 20;
const int MaxCandidates = 8192;
const int MaxChain = 4096;
const int RecentRejected = 16;

struct TCandidate {
    uint32_t Slot, Address, CallSite, Target;  // Target 0: unknown (indirect call)
    bool OnChain;
};

// Private scratch for one walk: the caller holds the unit's lock.
TCandidate candidates[MaxCandidates];

// Whether the stack range was found readable as a whole: then it is read
// without asking VirtualQuery each time (no guard page can be met in it).
bool fastStack;

bool ReadStack(uint32_t address, void* out, size_t count) {
    return fastStack ? GuardedRead(address, out, count)
                     : dadAdoVuz::TryRead(reinterpret_cast<const void*>(address), out, count);
}
template <class T> bool Read(uint32_t address, T& value) { return ReadStack(address, &value, sizeof value); }

bool IsCall(const dadAdoVuz::InstructionInfo& info) {
    return info.Valid && (info.Opcode == 0xE8 || (info.Opcode == 0xFF && ((info.ModRm >> 3) & 7) == 2));
}

// Where a call's target really leads: through import stubs (jmp [slot]) and
// jump thunks, up to three hops. hops[0] is the target itself.
int ResolveTarget(uint32_t target, uint32_t* hops) {
    int n = 0;
    hops[n++] = target;
    for (int i = 0; i < 3; ++i) {
        dadAdoVuz::InstructionInfo info;
        if (!dadAdoVuz::ParseCode(reinterpret_cast<const void*>(target), info)) break;
        bool jump = (info.Opcode == 0xFF && info.ModRm == 0x25) || info.Opcode == 0xE9 || info.Opcode == 0xEB;
        if (!jump || !info.Target) break;
        target = reinterpret_cast<uint32_t>(info.Target);
        hops[n++] = target;
    }
    return n;
}

enum TVerdict { vNo, vYes, vUnknown };

// Does a call to target lead to the code at inner (an address inside the
// routine of the frame above)? With a symbol table the routine must begin at
// the target; without, the target must lie a little below inner in its module.
TVerdict Leads(uint32_t target, uint32_t inner) {
    if (!target) return vUnknown;
    uint32_t hops[4];
    int n = ResolveTarget(target, hops);
    TModuleInfo* m = ModuleAt(inner);
    if (!m) return vNo;
    TSymbol symbol;
    bool known = SymbolAt(m, inner, symbol);
    for (int i = 0; i < n; ++i) {
        if (known) {
            if (hops[i] == symbol.Start) return vYes;
        } else if (hops[i] <= inner && inner - hops[i] < 0x10000 && ModuleAt(hops[i]) == m) {
            return vYes;
        }
    }
    return vNo;
}

// The address inside the routine a frame stands for.
uint32_t Inner(uint32_t address, bool isReturn) { return isReturn ? address - 1 : address; }

int FindCandidate(int count, uint32_t slot) {
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (candidates[mid].Slot < slot) lo = mid + 1; else hi = mid;
    }
    return lo < count && candidates[lo].Slot == slot ? lo : -1;
}

// Follows the frame-pointer chain from fp, marking the candidates it passes.
void MarkChain(uint32_t fp, uint32_t lo, uint32_t hi, int count) {
    for (int i = 0; i < MaxChain && fp >= lo && fp + 8 <= hi && !(fp & 3); ++i) {
        uint32_t next;
        int at = FindCandidate(count, fp + 4);
        if (at < 0 || candidates[at].OnChain) return;  // not a return address, or walked already
        candidates[at].OnChain = true;
        if (!Read(fp, next) || next <= fp) return;     // a chain only goes up the stack
        fp = next;
    }
}

}  // namespace

bool CallBefore(uint32_t address, uint32_t& callSite, uint32_t& target) {
    unsigned char b[8];
    // address is in a module's code (the caller checked): image memory.
    if (address < 8 || !GuardedRead(address - 8, b, 8)) return false;
    // Quick test of the bytes at each possible start (b[8 - length]) before decoding.
    static const int lengths[] = {5, 6, 2, 3, 4, 7};
    for (int length : lengths) {
        const unsigned char* p = b + 8 - length;
        bool plausible = length == 5 ? p[0] == 0xE8 : p[0] == 0xFF && ((p[1] >> 3) & 7) == 2;
        if (!plausible) continue;
        dadAdoVuz::InstructionInfo info;
        if (!dadAdoVuz::ParseCode(reinterpret_cast<const void*>(address - length), info) || !IsCall(info) ||
            reinterpret_cast<uint32_t>(info.Next) != address)
            continue;
        callSite = address - length;
        // A target is known for call rel32 and for call [disp32] (read from the slot).
        target = (info.Opcode == 0xE8 || info.ModRm == 0x15) ? reinterpret_cast<uint32_t>(info.Target) : 0;
        return true;
    }
    return false;
}

int WalkStack(uint32_t current, bool currentIsReturn, uint32_t stackPointer, uint32_t stackTop,
              uint32_t framePointer, bool keepUnconfirmed, TFrame* frames, int max, TScanProgress progress,
              void* progressContext) {
    int count = 0, found = 0;
    if (max <= 0) return 0;
    if (current) frames[found++] = {current, 0, 0, fkCurrent};
    uint32_t lo = (stackPointer + 3) & ~3u, hi = stackTop & ~3u;
    if (hi <= lo) return found;
    if (hi - lo > MaxScan) hi = lo + MaxScan;
    uint32_t codeLo, codeHi;
    CodeBounds(codeLo, codeHi);
    fastStack = ReadableRange(lo, hi);

    // 1. Scan: every value that returns into code just after a call.
    uint32_t buffer[1024];
    for (uint32_t page = lo; page < hi && count < MaxCandidates;) {
        uint32_t end = (page & ~0xFFFu) + 0x1000;
        if (end > hi || end < page) end = hi;
        uint32_t n = (end - page) / 4;
        if (ReadStack(page, buffer, n * 4)) {
            for (uint32_t i = 0; i < n && count < MaxCandidates; ++i) {
                uint32_t v = buffer[i], site, target;
                if (v < codeLo || v >= codeHi || !IsCodeAddress(v, nullptr) || !CallBefore(v, site, target)) continue;
                candidates[count++] = {page + 4 * i, v, site, target, false};
            }
        }
        if (progress) progress(progressContext, end - page);
        page = end;
    }

    // 2. The frame-pointer chain as given.
    MarkChain(framePointer, lo, hi, count);

    // 3. For a raised exception the current address is on the stack: what
    // lies below it is the raise machinery.
    int first = 0;
    if (current && currentIsReturn)
        for (int i = 0; i < count; ++i)
            if (candidates[i].Address == current) {
                first = i + 1;
                break;
            }

    // 4. Merge in stack order. Frames from unconfirmedFrom on are the
    // unconfirmed candidates since the last accepted frame (kept only when
    // they are wanted).
    uint32_t last = current ? Inner(current, currentIsReturn) : 0;
    int rejected[RecentRejected];
    int rejectedCount = 0;
    int unconfirmedFrom = found;
    auto push = [&](const TCandidate& c, TFrameKind kind) {
        if (found < max) frames[found++] = {c.Address, c.Slot, c.CallSite, kind};
    };
    auto accept = [&](int index, TFrameKind kind) {
        const TCandidate& c = candidates[index];
        if (!keepUnconfirmed) found = unconfirmedFrom;
        push(c, kind);
        unconfirmedFrom = found;
        last = Inner(c.Address, true);
        rejectedCount = 0;
        // A frame with a frame pointer saved below its return address
        // continues the chain from there.
        uint32_t saved;
        if (c.Slot >= lo + 4 && Read(c.Slot - 4, saved) && saved > c.Slot && saved < hi) MarkChain(saved, lo, hi, count);
    };
    for (int i = first; i < count && found < max; ++i) {
        const TCandidate& c = candidates[i];
        // With nothing above to check against, a candidate waits for the one
        // below to confirm it.
        if (c.OnChain || (last && Leads(c.Target, last) == vYes)) {
            accept(i, c.OnChain ? fkChain : fkCall);
            continue;
        }
        // Confirmed by this one: a candidate rejected a moment ago whose
        // routine this call leads to (code without frame pointers reached by
        // a tail jump or an indirect call).
        int confirms = -1;
        for (int k = rejectedCount - 1; k >= 0 && confirms < 0; --k)
            if (Leads(c.Target, Inner(candidates[rejected[k]].Address, true)) == vYes) confirms = rejected[k];
        if (confirms >= 0) {
            if (keepUnconfirmed) {
                for (int f = unconfirmedFrom; f < found; ++f)
                    if (frames[f].Slot == candidates[confirms].Slot) frames[f].Kind = fkCall;
                unconfirmedFrom = found;
                last = Inner(candidates[confirms].Address, true);
                rejectedCount = 0;
            } else {
                accept(confirms, fkCall);
            }
            accept(i, fkCall);
            continue;
        }
        if (rejectedCount == RecentRejected) {
            for (int k = 1; k < RecentRejected; ++k) rejected[k - 1] = rejected[k];
            --rejectedCount;
        }
        rejected[rejectedCount++] = i;
        if (keepUnconfirmed) push(c, fkUnconfirmed);
    }
    if (!keepUnconfirmed) found = unconfirmedFrom;
    return found;
}

}  // namespace durOvivaVavez
