// Code and import-table patching.
#include "install/Patching.h"

#include <string.h>

#include "System.h"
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

// A plain copy under a guard: the protection may change between our
// VirtualProtect and the write (another thread, a module unloaded).
bool GuardedWrite(void* destination, const void* source, size_t count) {
    // TryExcept yields true when its handler ran, hence the negation: true here means the copy
    // finished without a fault.
    return !System::TryExcept([&] { memcpy(destination, source, count); }, [](System::TObject*) {});
}

bool MakeWritable(void* address, size_t length) {
    // VirtualProtect fails without a place for the old protection, so it is received although
    // unused. Execute access stays in the new protection because other code on the same page may
    // be running meanwhile.
    DWORD previous;
    return VirtualProtect(address, length, PAGE_EXECUTE_READWRITE, &previous) != 0;
}

// Writes code bytes over memory already made writable; the processor may
// hold the old bytes in its instruction cache.
bool WriteCode(void* address, const void* bytes, size_t length) {
    if (!GuardedWrite(address, bytes, length)) return false;
    FlushInstructionCache(GetCurrentProcess(), address, length);
    return true;
}

}  // namespace

// ---- Code patches ---------------------------------------------------------------

bool PatchCode(void* address, const void* bytes, size_t length) {
    if (!address || !bytes || length == 0) return false;
    std::string saved(length, '\0');
    if (!dadAdoVuz::TryRead(address, &saved[0], length)) return false;
    std::string replacement(static_cast<const char*>(bytes), length);
    // Identical bytes are refused so that repeating a patch can't journal the patched bytes as if
    // they were the original.
    if (saved == replacement) return false;
    if (!MakeWritable(address, length)) return false;
    if (!WriteCode(address, bytes, length)) return false;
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
    // bytes are the original code and must be written last.
    for (size_t i = PatchJournal.size(); i-- > 0;) {
        const TPatchRecord& r = PatchJournal[i];
        // Each entry has its own guard, so a fault in one doesn't keep the older ones from being
        // restored.
        System::TryExcept(
            [&] {
                const size_t n = r.SavedBytes.size();
                std::string now(n, '\0');
                // If A was patched to B and then to C, undoing the newer record brings back B,
                // which is what the older record expects to find before it writes A.
                if (!dadAdoVuz::TryRead(r.Address, &now[0], n) || now != r.NewBytes) return;
                if (MakeWritable(r.Address, n)) WriteCode(r.Address, r.SavedBytes.data(), n);
            },
            [](System::TObject*) {});
    }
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
    if (!MakeWritable(site.TargetSlot, 4)) return;
    // Counted from the following instruction, which suits both 5-byte calls and 6-byte conditional
    // jumps. The opcode stays, so a call remains a call.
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
    // The directory array holds only NumberOfRvaAndSizes entries; the import entry has index 1, so
    // at least two must exist.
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
        // In a loaded module these slots hold resolved addresses, so imports are matched by
        // address, not by name; a zero slot ends the list.
        for (uint32_t* slot = reinterpret_cast<uint32_t*>(base + firstThunk); *slot != 0; ++slot) {
            if (*slot == oldValue && MakeWritable(slot, 4)) *slot = newValue;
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
