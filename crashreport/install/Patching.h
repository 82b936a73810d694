// Code and import-table patching with a journal that removal undoes.
//
// Code patches overwrite a few bytes of a routine (a jump at its entry, or
// the operand of one call) and are recorded in PatchJournal; RestorePatches
// puts the saved bytes back. Import patches replace one routine address in
// the import address tables of loaded modules and are not journaled: whoever
// makes them undoes them by patching again with the two addresses exchanged.
//
// Patching runs on the thread that installs or removes the crash reporter;
// the journal is touched by no other thread. Every write makes its pages
// writable only for the write and puts each page's previous protection back
// after it. Code is written with the other threads of the process suspended
// (the crash reporter's helper threads aside), and not over a thread that
// stopped inside the bytes being changed: it is let run on out of them
// first (see PatchCode). Nothing here raises: a patch
// that cannot be made (unreadable or unwritable memory, a protection change
// refused) leaves the memory unchanged and reports false.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "dadAdoVuz.h"
#include "report/Modules.h"

// One code patch.
struct TPatchRecord {
    unsigned char* Address;  // first patched byte
    std::string SavedBytes;  // what was there before the patch
    std::string NewBytes;    // what was written; as long as SavedBytes
};

// The code patches in the order they were made. Appended to while hooks are
// installed; RestorePatches empties it.
extern std::vector<TPatchRecord> PatchJournal;

// Writes `length` bytes over `address` and journals them. False (nothing
// written, nothing journaled) when the bytes there are the same already, the
// memory cannot be read, or it cannot be made writable, or a thread stayed
// inside the bytes (past their first) through every attempt to write them
// (about 50, a millisecond of running apart). Flushes the instruction cache
// over what it wrote. The pages keep the protection they had.
bool PatchCode(void* address, const void* bytes, size_t length);
// A 5-byte relative jump to `hook` at the entry of `routine`. An import stub
// (FF 25, jmp [slot]) is followed once: the routine it leads to is patched,
// not the stub. False when the stub's slot cannot be read, or PatchCode fails.
bool PatchJump(void* routine, void* hook);
// The 4 little-endian bytes of `value` at `operand` (PatchCode).
bool PatchCallTarget(void* operand, uint32_t value);
// Undoes every patch of the journal, newest first, so that two patches of
// one place end with the bytes from before the first. An entry whose bytes
// were changed by someone else since its patch is left as it is, and so is
// one that a thread would not leave (as in PatchCode). All the writes are
// made under one suspension of the other threads. Empties the journal.
// Never raises.
void RestorePatches();

// The most instructions FindCallSite walks (the routines it is used on are
// far shorter; a routine that ends in a tail jump has no return to stop at).
const int kMaxCallSiteWalk = 4096;
// Walks `routine` instruction by instruction from its entry and stores in
// `site` the first instruction whose target is `target` (a direct call or
// jump, or a call or jump through a slot holding `target`). False when a
// return (C3, C2) comes first, when an instruction cannot be decoded, or
// after kMaxCallSiteWalk instructions.
bool FindCallSite(void* routine, void* target, dadAdoVuz::InstructionInfo& site);
// Makes the instruction go to `hook` instead: only for an instruction with a
// 4-byte relative target (E8, E9, 0F 8x); anything else is left alone. The
// patch is journaled (PatchCallTarget).
void RedirectCall(const dadAdoVuz::InstructionInfo& site, void* hook);

// The text and style of the message shown when the crash reporter's own
// module has an import table it cannot walk; the caption is the module's file
// name without its directory.
extern const char* const InvalidImportTableText;

// Replaces `oldAddress` by `newAddress` in every entry of every import
// address table of `module`. A module without PE headers or with an empty
// import directory is left alone. A descriptor whose import address table
// lies beyond the end of the import directory ends the walk of the module; it
// shows the invalid-import-table message (MB_OK, no owner) when `module` is
// the crash reporter's own module. A fault (a module unloaded meanwhile) ends
// the walk of this module only. Never raises.
void PatchImports(HMODULE module, void* oldAddress, void* newAddress);
// PatchImports for each module of the list, in list order; on the Windows
// 95/98/Me family modules at or above 0x80000000 (the shared system area) are
// skipped.
void PatchImportsOfModules(const std::vector<TLoadedModule>& modules, void* oldAddress, void* newAddress);
