// Stack walking. A stack holds many values that look like code addresses
// (stale return addresses of calls long finished, copies passed as arguments,
// routine pointers). A candidate is believed when the frame-pointer chain
// passes through it, or when its own call instruction leads to the start of
// the routine of the frame just inside it. (Letting any frame further out
// vouch for a candidate is how stale frames got in: old calls leave whole
// stale call sequences behind.) An indirect call, whose target is unknown,
// is believed only when the frame outside proves its routine is running and
// it is the only return address into that routine that can be its live one
// (see provenByOuter), or, beyond the chain, when its own caller is proven.
#include "Walk.h"

#include <string.h>

#include "X86Decoder.h"

namespace durOvivaVavez {

namespace {

const uint32_t MaxScan = 16u << 20;
const int MaxCandidates = 8192;
const int MaxChain = 4096;
const int StartLookahead = 16;  // candidates tried for the first frame when there is no current address

struct TCandidate {
    uint32_t Slot, Address, CallSite, Target;  // Target 0: unknown (indirect call)
    bool OnChain;
};

// Private scratch for one walk: the caller holds the unit's lock.
TCandidate candidates[MaxCandidates];

// The memory and modules of the walk in progress (one walk at a time: the
// caller holds the unit's lock).
const TWalkSource* source;

bool ReadMemory(uint32_t address, void* out, size_t count) { return source->Read(source->Context, address, out, count); }
template <class T> bool Read(uint32_t address, T& value) { return ReadMemory(address, &value, sizeof value); }

// One instruction decoded from the walk's memory: what the walk asks of it.
struct TInstruction {
    bool Valid;
    uint32_t Opcode;
    uint8_t ModRm;
    uint32_t Next;    // address of the next instruction
    uint32_t Target;  // a relative transfer's target, or the value in the slot of call/jmp [disp32]; 0 unknown
};
// Decodes the instruction in bytes (available of them, at address).
bool DecodeBytes(const uint8_t* bytes, size_t available, uint32_t address, TInstruction& out) {
    out = TInstruction{false, 0, 0, address + 1, 0};
    dadAdoVuz::core::TDecodedInstruction d;
    if (!dadAdoVuz::core::Decode(bytes, available, address, d)) return false;
    out.Valid = true;
    out.Opcode = d.Opcode;
    out.ModRm = d.ModRm;
    out.Next = address + d.Length;
    uint32_t slotValue;
    if (d.Relative) out.Target = d.Target;
    else if (d.IndirectAbsolute && Read(d.MemoryTarget, slotValue)) out.Target = slotValue;
    return true;
}

bool Decode(uint32_t address, TInstruction& out) {
    uint8_t bytes[dadAdoVuz::core::kMaxInstructionLength];
    size_t n = sizeof bytes;
    while (n && !ReadMemory(address, bytes, n)) --n;  // code near the end of its region
    if (!n) {
        out = TInstruction{false, 0, 0, address + 1, 0};
        return false;
    }
    return DecodeBytes(bytes, n, address, out);
}

// What a walk learns of the code, kept for the rest of the walk (a routine
// is asked about again for every candidate near it): direct-mapped tables
// whose entries carry the number of the walk that filled them.
uint32_t walkNumber;
struct TRoutineMemo {
    uint32_t Walk, Address, Start;
    bool Known, Exact;
};
struct TTargetMemo {
    uint32_t Walk, Target;
    int Count;
    uint32_t Hops[4];
};
const unsigned MemoSize = 512;  // a power of two
TRoutineMemo routineMemo[MemoSize];
TTargetMemo targetMemo[MemoSize];
unsigned MemoSlot(uint32_t address) { return (address ^ (address >> 9) ^ (address >> 18)) & (MemoSize - 1); }

void StartWalkMemo() {
    if (++walkNumber == 0) {  // the numbers came round: forget every entry
        for (unsigned i = 0; i < MemoSize; ++i) routineMemo[i].Walk = targetMemo[i].Walk = 0;
        walkNumber = 1;
    }
}

// The source's routine around address, asked once a walk.
bool Routine(uint32_t address, uint32_t& start, bool& exact) {
    TRoutineMemo& e = routineMemo[MemoSlot(address)];
    if (e.Walk != walkNumber || e.Address != address) {
        e.Walk = walkNumber;
        e.Address = address;
        e.Start = 0;
        e.Exact = false;
        e.Known = source->Routine(source->Context, address, e.Start, e.Exact);
    }
    start = e.Start;
    exact = e.Exact;
    return e.Known;
}

int ResolveTargetOnce(uint32_t target, uint32_t* hops);

// Where a call's target really leads: through import stubs (jmp [slot]) and
// jump thunks, up to three hops. hops[0] is the target itself. Followed once
// a walk (an import slot or a patched entry may change between walks).
int ResolveTarget(uint32_t target, uint32_t* hops) {
    TTargetMemo& e = targetMemo[MemoSlot(target)];
    if (e.Walk != walkNumber || e.Target != target) {
        e.Walk = walkNumber;
        e.Target = target;
        e.Count = ResolveTargetOnce(target, e.Hops);
    }
    for (int i = 0; i < e.Count; ++i) hops[i] = e.Hops[i];
    return e.Count;
}

int ResolveTargetOnce(uint32_t target, uint32_t* hops) {
    int n = 0;
    hops[n++] = target;
    for (int i = 0; i < 3; ++i) {
        TInstruction info;
        if (!Decode(target, info)) break;
        bool jump = (info.Opcode == 0xFF && info.ModRm == 0x25) || info.Opcode == 0xE9 || info.Opcode == 0xEB;
        if (!jump || !info.Target) break;
        target = info.Target;
        hops[n++] = target;
    }
    return n;
}

// The start of the routine that a call to target reaches, when that routine
// is the one holding inner (an address inside the routine of the frame just
// inside); 0 when the call is unknown or leads elsewhere. With a symbol table
// the routine must begin at the target. Without one (the system's modules)
// routine starts are not known: the target must lie in inner's module at or
// below inner, with no export starting between them (the nearest export
// below inner bounds the routine).
uint32_t Leads(uint32_t target, uint32_t inner) {
    if (!target) return 0;
    uint32_t hops[4];
    int n = ResolveTarget(target, hops);
    uint32_t start;
    bool exact;
    if (!Routine(inner, start, exact)) return 0;
    if (exact) {
        for (int i = 0; i < n; ++i)
            if (hops[i] == start) return start;
        return 0;
    }
    const uint32_t floor = start;
    for (int i = 0; i < n; ++i)
        if (hops[i] >= floor && hops[i] <= inner) return hops[i];
    return 0;
}

// Whether the routine at start sets up a frame pointer first (push ebp; mov
// ebp, esp): once it has run past its first byte, the word below its return
// address is its caller's frame pointer.
bool SavesFramePointer(uint32_t start) {
    unsigned char b[3];
    return start && ReadMemory(start, b, 3) && b[0] == 0x55 &&
           ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC));
}

// The target of the call before an outer frame's return address. Besides
// the known targets (direct, or through a fixed slot) this takes a call
// through a slot of the caller's frame, call [ebp+disp]: the word below the
// return address is the caller's ebp at that call when the callee's first
// instruction pushed it, so the slot can be read back while the caller still
// runs.
uint32_t OuterCallTarget(const TCandidate& o, uint32_t lo, uint32_t hi) {
    if (o.Target) return o.Target;
    unsigned char b[6];
    const uint32_t length = o.Address - o.CallSite;
    if ((length != 3 && length != 6) || !ReadMemory(o.CallSite, b, length) || b[0] != 0xFF ||
        b[1] != (length == 3 ? 0x55 : 0x95))
        return 0;
    int32_t disp = length == 3 ? int8_t(b[2]) : int32_t(b[2] | b[3] << 8 | b[4] << 16 | uint32_t(b[5]) << 24);
    uint32_t ebp, slot, target;
    if (o.Slot < lo + 4 || !Read(o.Slot - 4, ebp) || ebp <= o.Slot) return 0;
    slot = ebp + uint32_t(disp);
    if (slot < lo || slot + 4 > hi || (slot & 3) || !Read(slot, target)) return 0;
    return target;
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

// Where the scan has reached (candidates exist for the slots below it), and
// whether a chain walk stopped there: the chain may go on beyond it.
uint32_t scannedTo;
bool chainCut;

// Follows the frame-pointer chain from fp, marking the candidates it passes.
void MarkChain(uint32_t fp, uint32_t lo, uint32_t hi, int count) {
    for (int i = 0; i < MaxChain && fp >= lo && fp + 8 <= hi && !(fp & 3); ++i) {
        uint32_t next;
        int at = FindCandidate(count, fp + 4);
        if (at < 0 && fp + 4 >= scannedTo) chainCut = true;
        if (at < 0 || candidates[at].OnChain) return;  // not a return address, or walked already
        candidates[at].OnChain = true;
        if (!Read(fp, next) || next <= fp) return;     // a chain only goes up the stack
        fp = next;
    }
}

// The outermost candidate on the chain, -1 when none.
int LastOnChain(int count) {
    for (int i = count - 1; i >= 0; --i)
        if (candidates[i].OnChain) return i;
    return -1;
}

}  // namespace

namespace {

// The call found before a return address, by the eight bytes before it: the
// same bytes at the same address decode the same way, so a decoding is kept
// for the next walks (a report traces many threads returning into the same
// calls). The slot of a call [disp32] is read again at every use.
struct TCallSiteMemo {
    uint32_t Address;       // the return address (0: empty)
    uint64_t Bytes;         // the bytes before it
    uint8_t Length;         // the call's length (0: no call ends there)
    uint32_t Target;        // a call rel32's target
    uint32_t Slot;          // a call [disp32]'s slot (0: none)
};
const unsigned CallSiteMemoSize = 2048;  // a power of two
TCallSiteMemo callSiteMemo[CallSiteMemoSize];

// Decodes the call that ends at address from the bytes before it (b[8 -
// length] is where a call of that length starts).
void DecodeCallBefore(uint32_t address, const unsigned char* b, TCallSiteMemo& e) {
    e.Length = 0;
    e.Target = e.Slot = 0;
    // Quick test of the bytes at each possible start before decoding.
    static const int lengths[] = {5, 6, 2, 3, 4, 7};
    for (int length : lengths) {
        const unsigned char* p = b + 8 - length;
        bool plausible = length == 5 ? p[0] == 0xE8 : p[0] == 0xFF && ((p[1] >> 3) & 7) == 2;
        if (!plausible) continue;
        // The call ends at address: its bytes are all in b.
        dadAdoVuz::core::TDecodedInstruction d;
        if (!dadAdoVuz::core::Decode(p, length, address - length, d) || address - length + d.Length != address) continue;
        const bool call = d.Opcode == 0xE8 || (d.Opcode == 0xFF && ((d.ModRm >> 3) & 7) == 2);
        if (!call) continue;
        e.Length = uint8_t(length);
        // A target is known for call rel32 and for call [disp32] (read from the slot).
        if (d.Opcode == 0xE8) e.Target = d.Relative ? d.Target : 0;
        else if (d.ModRm == 0x15 && d.IndirectAbsolute) e.Slot = d.MemoryTarget;
        return;
    }
}

}  // namespace

static bool CallBefore(uint32_t address, uint32_t& callSite, uint32_t& target) {
    unsigned char b[8];
    // address is in a module's code (the caller checked): image memory.
    if (address < 8 || !ReadMemory(address - 8, b, 8)) return false;
    TCallSiteMemo& e = callSiteMemo[(address ^ (address >> 11)) & (CallSiteMemoSize - 1)];
    uint64_t bytes;
    memcpy(&bytes, b, 8);
    if (e.Address != address || e.Bytes != bytes) {
        e.Address = address;
        e.Bytes = bytes;
        DecodeCallBefore(address, b, e);
    }
    if (!e.Length) return false;
    callSite = address - e.Length;
    target = e.Target;
    uint32_t slotValue;
    if (e.Slot) target = Read(e.Slot, slotValue) ? slotValue : 0;
    return true;
}

int WalkStack(const TWalkSource& walkSource, uint32_t current, bool currentIsReturn, uint32_t stackPointer,
              uint32_t stackTop, uint32_t framePointer, bool keepUnconfirmed, TFrame* frames, int max,
              TScanProgress progress, void* progressContext) {
    source = &walkSource;
    StartWalkMemo();
    int count = 0, found = 0;
    if (max <= 0) return 0;
    if (current) frames[found++] = {current, 0, 0, fkCurrent};
    uint32_t lo = (stackPointer + 3) & ~3u, hi = stackTop & ~3u;
    if (hi <= lo) return found;
    if (hi - lo > MaxScan) hi = lo + MaxScan;
    uint32_t codeLo, codeHi;
    source->CodeBounds(source->Context, codeLo, codeHi);

    // 1. Scan: every value that returns into code just after a call. The
    // stack is scanned in growing parts from its innermost end, and steps 2
    // to 4 run over what has been scanned; once they have found max frames
    // and nothing further out could change them, the rest of the stack is
    // never read (a deep stack costs its first frames, not its depth).
    uint32_t buffer[1024];
    uint32_t page = lo;
    auto scanTo = [&](uint32_t until) {
        for (; page < until && count < MaxCandidates;) {
            uint32_t end = (page & ~0xFFFu) + 0x1000;
            if (end > until || end < page) end = until;
            uint32_t n = (end - page) / 4;
            if (ReadMemory(page, buffer, n * 4)) {
                for (uint32_t i = 0; i < n && count < MaxCandidates; ++i) {
                    uint32_t v = buffer[i], site, target;
                    if (v < codeLo || v >= codeHi || !source->IsCode(source->Context, v) || !CallBefore(v, site, target))
                        continue;
                    candidates[count++] = {page + 4 * i, v, site, target, false};
                }
            }
            if (progress) progress(progressContext, end - page);
            page = end;
        }
        // Cut short by the candidates' bound: nothing further is looked at.
        scannedTo = count < MaxCandidates ? page : hi;
    };
    const int firstFound = found;
    for (uint32_t part = 16u << 10;; part *= 2) {
        scanTo(hi - lo > part ? lo + part : hi);
        for (int i = 0; i < count; ++i) candidates[i].OnChain = false;
        found = firstFound;
        chainCut = false;
        bool complete = false;
        int stoppedAt = count;
        bool callerKnown = true;
        // 2. The frame-pointer chain as given.
        MarkChain(framePointer, lo, hi, count);

        // 3. For a raised exception the current address is the return address of
        // the raising call, and the raise machinery below it has left copies of
        // it (arguments, exception records). The frame is the copy just below
        // the caller's frame (the first candidate whose call leads to the raising
        // routine); without a provable caller, the copy on the chain, else the
        // innermost copy. Everything below it belongs to the raise.
        int first = 0;
        if (current && currentIsReturn) {
            const uint32_t raiser = Inner(current, true);
            int caller = count, onChain = -1, innermost = -1;
            for (int i = 0; i < count; ++i)
                if (candidates[i].Address != current && Leads(candidates[i].Target, raiser)) {
                    caller = i;
                    break;
                }
            int copy = -1;
            for (int i = 0; i < count; ++i) {
                if (candidates[i].Address != current) continue;
                if (innermost < 0) innermost = i;
                if (onChain < 0 && candidates[i].OnChain) onChain = i;
                if (i < caller) copy = i;
            }
            if (caller == count) copy = onChain >= 0 ? onChain : innermost;
            callerKnown = caller < count;
            first = copy + 1;
        }

        // 4. Merge in stack order: chain frames, and candidates proven by their
        // own call against the frame just inside them (last, an address in its
        // routine). Unconfirmed candidates are listed only when wanted.
        uint32_t last = current ? Inner(current, currentIsReturn) : 0;
        int lastChain = LastOnChain(count);
        int lastAccepted = first - 1;  // the candidate of the frame just inside (first - 1: none yet)
        auto accept = [&](int index, TFrameKind kind, uint32_t calleeStart) {
            const TCandidate& c = candidates[index];
            if (found < max) frames[found++] = {c.Address, c.Slot, c.CallSite, kind};
            // When the routine called here keeps a frame pointer, the word below
            // the return address is this frame's own: the chain resumes there
            // (it may have been lost in code without frame pointers inside).
            uint32_t saved;
            if (kind == fkCall && SavesFramePointer(calleeStart) && last > calleeStart && c.Slot >= lo + 4 &&
                Read(c.Slot - 4, saved) && saved > c.Slot && saved < hi) {
                MarkChain(saved, lo, hi, count);
                lastChain = LastOnChain(count);
            }
            last = Inner(c.Address, true);
            lastAccepted = index;
        };
        // An indirect call proven by the frame outside it (typically code without
        // frame pointers called through a pointer by code with them). The outer
        // frame o is the next chain frame above, or beyond the chain a candidate
        // proven like a chain link: the word below it points just below a return
        // address whose call leads to o's own routine. When o's call reached the
        // candidate's routine R and R keeps a frame pointer, o is R's own return
        // address and R is running. R is then inside a call (the frame just
        // inside, not R's, is live below it), so R's live return address is one
        // of the candidates between the two frames that return into R; when the
        // candidate is the only one, it is that one. Several (an older call of R
        // from another site) prove none.
        auto provenByOuter = [&](int i) {
            const uint32_t inner = Inner(candidates[i].Address, true);
            // Cheap refusal first: a routine known from its symbols that keeps no
            // frame pointer cannot be proven this way.
            uint32_t start;
            bool exact;
            if (!Routine(inner, start, exact) || (exact && !SavesFramePointer(start))) return false;
            for (int j = i + 1; j < count && j <= i + StartLookahead; ++j) {
                const TCandidate& o = candidates[j];
                if (!o.OnChain && j <= lastChain) continue;  // below the chain only its frames decide
                const uint32_t target = OuterCallTarget(o, lo, hi);
                const uint32_t routine = Leads(target, inner);
                if (!routine) {
                    if (o.OnChain) return false;
                    continue;
                }
                if (!SavesFramePointer(routine) || Leads(target, last)) return false;
                if (!o.OnChain) {
                    // Beyond the chain: o's caller Q must be proven, by a link
                    // from o's saved frame pointer to Q's own return address.
                    uint32_t saved;
                    if (o.Slot < lo + 4 || !Read(o.Slot - 4, saved) || saved <= o.Slot) return false;
                    int q = FindCandidate(count, saved + 4);
                    if (q <= j || !Leads(candidates[q].Target, Inner(o.Address, true))) return false;
                }
                for (int k = lastAccepted + 1; k < j; ++k)
                    if (k != i && Leads(target, Inner(candidates[k].Address, true)) == routine) return false;
                return true;
            }
            return false;
        };
        for (int i = first; i < count && found < max; ++i) {
            stoppedAt = i;
            const TCandidate& c = candidates[i];
            if (c.OnChain) {
                accept(i, fkChain, 0);
                continue;
            }
            uint32_t callee = last ? Leads(c.Target, last) : 0;
            if (callee) {
                accept(i, fkCall, callee);
                continue;
            }
            // An indirect call (through a register or a computed slot) cannot
            // prove itself. Beyond the chain (code without frame pointers, where
            // nothing else would find the frames outside it), it is taken when
            // its own caller is proven: one of the next few candidates calls the
            // routine it returns into. A call whose target is known and leads
            // elsewhere never gets this chance, nor does anything below a chain
            // frame still to come.
            if (last && !c.Target && i > lastChain) {
                for (int k = i + 1; k < count && k <= i + StartLookahead; ++k)
                    if (Leads(candidates[k].Target, Inner(c.Address, true))) {
                        callee = 1;
                        break;
                    }
                if (callee) {
                    accept(i, fkIndirect, 0);
                    continue;
                }
            }
            if (last && !c.Target && provenByOuter(i)) {
                accept(i, fkIndirect, 0);
                continue;
            }
            // No current address: the innermost frame is the first candidate
            // that the next few prove (their calls lead into its routine).
            if (!last) {
                for (int k = i + 1; k < count && k <= i + StartLookahead; ++k)
                    if (Leads(candidates[k].Target, Inner(c.Address, true))) {
                        callee = 1;
                        break;
                    }
                if (callee) {
                    accept(i, fkCall, 0);
                    continue;
                }
            }
            if (keepUnconfirmed && found < max) frames[found++] = {c.Address, c.Slot, c.CallSite, fkUnconfirmed};
        }
        // Final when the whole stack was scanned, or when the frames are
        // complete and were decided by candidates well inside the scanned
        // part: the lookahead of the last frame's candidate, the chain (not
        // cut at the scan's end, or reaching past that lookahead) and, for a
        // raise, the raise's caller were all within it.
        if (scannedTo >= hi) break;
        complete = found >= max && stoppedAt + StartLookahead < count && callerKnown &&
                   (!chainCut || LastOnChain(count) > stoppedAt + StartLookahead);
        if (complete) break;
    }
    return found;
}

}  // namespace durOvivaVavez
