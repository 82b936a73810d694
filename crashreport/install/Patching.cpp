// Code and import-table patching.
#include "install/Patching.h"

#include <string.h>

#include <memory>

#include "ProcessView.h"
#include "System.h"
#include "process/ThreadContext.h"
#include "process/Threads.h"
#include "vuzAzore.h"
#include "report/FileNames.h"

// Redirects routines inside the running process, either by overwriting code bytes or by swapping
// addresses in import tables. PatchJump and PatchCallTarget only work out the new bytes; PatchCode
// reads the old ones, writes and appends to PatchJournal, which RestorePatches later walks
// backwards and empties. FindCallSite supplies the decoded instruction that RedirectCall then
// alters. Import changes bypass the journal, so undoing them takes a second PatchImports pass with
// the addresses swapped. Addresses are handled as 32-bit values throughout.
extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's own base (the executable's or a library's)

std::vector<TPatchRecord> PatchJournal;

const char* const InvalidImportTableText =
    "The import table is invalid.\r\n\r\nThis way rezEzudar can't install the thread hooks.";

namespace {

// ---- Page protection --------------------------------------------------------------

// One page's protection from before a write.
struct TPageProtection {
    void* Page;
    DWORD Protection;
};

DWORD PageSize() {
    static DWORD size = 0;
    if (!size) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size = info.dwPageSize ? info.dwPageSize : 4096;
    }
    return size;
}

// Puts back, last changed first, the protections MakeWritable recorded, so
// that a page changed twice ends with the protection from before the first.
void PutProtectionBack(std::vector<TPageProtection>& previous) {
    for (size_t i = previous.size(); i-- > 0;) {
        DWORD ignored;
        VirtualProtect(previous[i].Page, 1, previous[i].Protection, &ignored);
    }
    previous.clear();
}

// Makes every page of the range writable and executable, one page at a time
// (two pages of one range may differ), and appends each page's previous
// protection to `previous`. On failure the pages changed by this call get
// their protection back and it returns false.
bool MakeWritable(void* address, size_t length, std::vector<TPageProtection>& previous) {
    const uintptr_t page = PageSize();
    const uintptr_t first = (uintptr_t)address & ~(page - 1);
    const uintptr_t end = (uintptr_t)address + length;
    if (length == 0 || end < (uintptr_t)address) return false;
    const size_t before = previous.size();
    for (uintptr_t at = first; at < end; at += page) {
        DWORD old;
        if (!VirtualProtect((void*)at, 1, PAGE_EXECUTE_READWRITE, &old)) {
            std::vector<TPageProtection> mine(previous.begin() + before, previous.end());
            previous.resize(before);
            PutProtectionBack(mine);
            return false;
        }
        previous.push_back({(void*)at, old});
    }
    return true;
}

// ---- Writing code while the other threads are held ------------------------------

// One code write: `length` bytes of `bytes` over `address`, made only when
// the bytes there are still `expected` (when given).
struct TCodeWrite {
    unsigned char* Address;
    const void* Bytes;
    const void* Expected;
    size_t Length;
    bool Written;
};

// The most times the writes wait for a thread to leave the bytes they change.
const int kMaxWriteAttempts = 50;

struct TWriteBatch {
    TCodeWrite* Writes;
    size_t Count;
    const bool* Blocked;  // per write: a held thread is inside its bytes
};

// Under the light guard while other threads are suspended: no exception
// object (the loader's lock), no allocation (a suspended thread may hold
// the heap's lock). Writes in the given order, each after its check, so a
// later write sees what an earlier one left.
void WriteBatchUnguarded(void* context) {
    TWriteBatch& batch = *static_cast<TWriteBatch*>(context);
    for (size_t i = 0; i < batch.Count; ++i) {
        TCodeWrite& w = batch.Writes[i];
        if (batch.Blocked[i]) continue;
        if (w.Expected && memcmp(w.Address, w.Expected, w.Length) != 0) continue;
        memcpy(w.Address, w.Bytes, w.Length);
        // The processor may hold the old bytes in its instruction cache.
        FlushInstructionCache(GetCurrentProcess(), w.Address, w.Length);
        w.Written = true;
    }
}

// True when the instruction pointer lies inside the bytes of the write but
// not at their first byte: a thread there would go on in the middle of an
// instruction of the new bytes. At the first byte it starts whatever
// instruction is there after the write.
bool InsideWrite(uint32_t ip, const TCodeWrite& w) {
    const uint32_t at = (uint32_t)(uintptr_t)w.Address;
    return ip > at && ip - at < w.Length;
}

// Makes the writes (over memory already writable) with every other thread
// of the process suspended, so that none runs through bytes half written.
// The threads are listed with the crash reporter's own listing (no loader
// lock); its helpers (the register readers, the heap probe) are left
// running, the readers tell where each suspended thread stopped. A write
// whose bytes hold a stopped thread (not at their first byte) waits: the
// threads are resumed, let run a moment and suspended again, up to
// kMaxWriteAttempts times; a write still blocked then is not made (the
// bytes stay as they are, which is safe; writing would leave the thread in
// the middle of an instruction). A thread whose registers cannot be read in
// time is taken to be outside (it has not come back from the system to
// hand them over). When the threads cannot be listed, the writes are made
// as they are.
void WriteCodeHoldingThreads(TCodeWrite* writes, size_t count) {
    if (count == 0) return;
    // Everything allocated before the first suspension.
    const DWORD self = GetCurrentThreadId();
    std::vector<HANDLE> threads;
    for (DWORD id : EnumThreads()) {
        if (id == self || IsFreezeHelperThread(id)) continue;
        HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT);
        if (h) threads.push_back(h);
    }
    std::vector<char> suspended(threads.size(), 0);
    std::vector<CONTEXT> contexts(threads.size());
    std::vector<TContextRead> results(threads.size(), crFailed);
    std::unique_ptr<bool[]> blocked(new bool[count]());
    TWriteBatch batch{writes, count, blocked.get()};

    for (int attempt = 1;; ++attempt) {
        for (size_t t = 0; t < threads.size(); ++t) suspended[t] = SuspendThread(threads[t]) != (DWORD)-1;
        if (!threads.empty())
            ReadThreadContextsBounded(threads.data(), contexts.data(), results.data(), threads.size(),
                                      kContextReadMs, false, true);
        bool anyBlocked = false;
        for (size_t i = 0; i < count; ++i) {
            blocked[i] = false;
            for (size_t t = 0; t < threads.size() && !blocked[i]; ++t)
                blocked[i] = suspended[t] && results[t] == crRead && InsideWrite(contexts[t].Eip, writes[i]);
            anyBlocked = anyBlocked || blocked[i];
        }
        const bool last = attempt >= kMaxWriteAttempts;
        if (!anyBlocked || last) ProcessView::GuardedCall(WriteBatchUnguarded, &batch);
        for (size_t t = 0; t < threads.size(); ++t)
            if (suspended[t]) ResumeThread(threads[t]);
        if (!anyBlocked || last) break;
        Sleep(1);  // lets the blocked threads run on out of the bytes
    }
    for (HANDLE h : threads) CloseHandle(h);
}

}  // namespace

// ---- Code patches ---------------------------------------------------------------

bool PatchCode(void* address, const void* bytes, size_t length) {
    if (!address || !bytes || length == 0) return false;
    std::string saved(length, '\0');
    if (!dadAdoVuz::TryRead(address, &saved[0], length)) return false;
    std::string replacement(static_cast<const char*>(bytes), length);
    if (saved == replacement) return false;
    std::vector<TPageProtection> previous;
    if (!MakeWritable(address, length, previous)) return false;
    TCodeWrite write{static_cast<unsigned char*>(address), bytes, saved.data(), length, false};
    WriteCodeHoldingThreads(&write, 1);
    PutProtectionBack(previous);
    if (!write.Written) return false;
    PatchJournal.push_back({static_cast<unsigned char*>(address), saved, replacement});
    return true;
}

bool PatchJump(void* routine, void* hook) {
    unsigned char* at = static_cast<unsigned char*>(routine);
    unsigned char stub[6];
    if (!dadAdoVuz::TryRead(at, stub, 2)) return false;
    if (stub[0] == 0xFF && stub[1] == 0x25) {
        // jmp [slot]: the routine is what the slot holds.
        void* slot;
        void* destination;
        if (!dadAdoVuz::TryRead(at + 2, &slot, 4) || !dadAdoVuz::TryRead(slot, &destination, 4)) return false;
        at = static_cast<unsigned char*>(destination);
    }
    unsigned char jump[5];
    jump[0] = 0xE9;
    // The processor adds the displacement to the address after the 5-byte jump. With the routine
    // at 0x401000 and the hook at 0x402000 it is 0xFFB; for a hook at 0x400000 the unsigned
    // subtraction wraps to 0xFFFFEFFB, which jumps backwards correctly.
    const uint32_t displacement = (uint32_t)(uintptr_t)hook - (uint32_t)(uintptr_t)at - 5;
    memcpy(jump + 1, &displacement, 4);
    return PatchCode(at, jump, sizeof jump);
}

bool PatchCallTarget(void* operand, uint32_t value) {
    unsigned char bytes[4];
    memcpy(bytes, &value, 4);
    return PatchCode(operand, bytes, sizeof bytes);
}

void RestorePatches() {
    // Newest first: when two patches cover one place, the older one's saved
    // bytes are the original code and must be written last. Each write is
    // checked against its patch's bytes only when its turn comes (in one
    // hold of the threads), after the newer ones are undone.
    std::vector<TCodeWrite> writes;
    std::vector<TPageProtection> previous;
    for (size_t i = PatchJournal.size(); i-- > 0;) {
        const TPatchRecord& r = PatchJournal[i];
        const size_t n = r.SavedBytes.size();
        std::string now(n, '\0');
        if (n == 0 || !dadAdoVuz::TryRead(r.Address, &now[0], n)) continue;
        if (!MakeWritable(r.Address, n, previous)) continue;
        writes.push_back({r.Address, r.SavedBytes.data(), r.NewBytes.data(), n, false});
    }
    WriteCodeHoldingThreads(writes.data(), writes.size());
    PutProtectionBack(previous);
    PatchJournal.clear();
}

// ---- Call sites ---------------------------------------------------------------------

bool FindCallSite(void* routine, void* target, dadAdoVuz::InstructionInfo& site) {
    const unsigned char* at = static_cast<const unsigned char*>(routine);
    for (int i = 0; i < kMaxCallSiteWalk; ++i) {
        dadAdoVuz::InstructionInfo info;
        if (!dadAdoVuz::ParseCode(at, info)) return false;
        // The walk is linear and doesn't follow jumps, so the first return ends it even if a
        // branch leads past it. `site` is written only on success.
        if (info.Opcode == 0xC3 || info.Opcode == 0xC2) return false;
        if (info.Target && info.Target == target) {
            site = info;
            return true;
        }
        at = info.Next;
    }
    return false;
}

void RedirectCall(const dadAdoVuz::InstructionInfo& site, void* hook) {
    if (!site.Relative || site.TargetSize != 4 || !site.TargetSlot) return;
    PatchCallTarget(site.TargetSlot, (uint32_t)(uintptr_t)hook - (uint32_t)(uintptr_t)site.Next);
}

// ---- Import tables ------------------------------------------------------------------

namespace {

void ShowInvalidImportTable() {
    const std::string caption = ExtractFileNameStr(GetModuleFileNameStr(reinterpret_cast<HMODULE>(&__ImageBase)));
    MessageBoxA(nullptr, InvalidImportTableText, caption.c_str(), MB_OK);
}

// The walk of one module, under the caller's guard.
void PatchImportsUnguarded(HMODULE module, uint32_t oldValue, uint32_t newValue) {
    const PIMAGE_NT_HEADERS nt = vuzAzore::GetImageNtHeaders(module);
    if (!nt || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return;
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return;
    unsigned char* base = reinterpret_cast<unsigned char*>(module);
    const uint32_t limit = dir.VirtualAddress + dir.Size;
    for (uint32_t rva = dir.VirtualAddress; rva + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= limit;
         rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + rva);
        if (d->Name == 0) return;
        const uint32_t firstThunk = d->FirstThunk;
        if (firstThunk > limit) {
            if (module == reinterpret_cast<HMODULE>(&__ImageBase)) ShowInvalidImportTable();
            return;
        }
        if (firstThunk == 0) continue;
        for (uint32_t* slot = reinterpret_cast<uint32_t*>(base + firstThunk); *slot != 0; ++slot) {
            if (*slot != oldValue) continue;
            std::vector<TPageProtection> previous;
            if (!MakeWritable(slot, 4, previous)) continue;
            *slot = newValue;  // an aligned 4-byte store: no thread sees half of it
            PutProtectionBack(previous);
        }
    }
}

}  // namespace

void PatchImports(HMODULE module, void* oldAddress, void* newAddress) {
    const uint32_t oldValue = (uint32_t)(uintptr_t)oldAddress, newValue = (uint32_t)(uintptr_t)newAddress;
    // Slots replaced before a fault keep the new address.
    System::TryExcept([&] { PatchImportsUnguarded(module, oldValue, newValue); }, [](System::TObject*) {});
}

void PatchImportsOfModules(const std::vector<TLoadedModule>& modules, void* oldAddress, void* newAddress) {
    for (const TLoadedModule& m : modules) {
        vuzAzore::TOsInfo os;
        vuzAzore::OS(os);
        // On those systems the upper half is shared between processes, so a write there would
        // reach other programs too.
        if (os.IsNT || m.Base < 0x80000000u) PatchImports(reinterpret_cast<HMODULE>((uintptr_t)m.Base), oldAddress, newAddress);
    }
}
