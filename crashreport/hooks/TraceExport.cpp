// The trace export vuzOdozuDodazar: a hang-form report of all threads on the
// clipboard, on whatever thread calls it.
#include "hooks/TraceExport.h"

#include <string>

#include "System.h"
#include "process/ThreadRegistry.h"
#include "process/CrashNotes.h"
#include "report/BugReport.h"
#include "report/FileNames.h"

// Exported by its bare name (stdcall keeps its @4 on the symbol only).
__asm__(R"(
    .section .drectve
    .ascii " -export:\"vuzOdozuDodazar\"=vuzOdozuDodazar@4"
    .text
)");

namespace {

// The calling thread's registry entry as it was before the export named it "-".
struct TSavedEntry {
    bool Found = false;
    std::string Name, CreatorText;
    DWORD CreatorAddr = 0, CreatorTid = 0;
};

void CopyEntry(DWORD threadId, TSavedEntry& saved) {
    unsigned steps = 0;  // a list damaged into a loop ends the search
    for (TThreadRegistryEntry* e = ThreadRegistry->Head; e && steps < kMaxRegistryEntries; e = e->Next, ++steps) {
        if (e->ThreadId != threadId) continue;
        saved.Found = true;
        if (e->Name) saved.Name = e->Name;
        if (EntrySize(e) > 12) {
            if (e->CreatorText) saved.CreatorText = e->CreatorText;
            saved.CreatorAddr = e->CreatorAddr;
            saved.CreatorTid = e->CreatorTid;
        }
        return;
    }
}

void ReadOwnEntry(DWORD threadId, TSavedEntry& saved) {
    TThreadRegistryHeader* registry = ThreadRegistry;
    if (!registry) return;
    // Waited for without limit, as every writer of the registry does; its
    // owners hold it only briefly.
    WaitForSingleObject(registry->ListMutex, INFINITE);
    System::TryFinally([&] { CopyEntry(threadId, saved); }, [&] { ReleaseMutex(registry->ListMutex); });
}

void RestoreOwnEntry(DWORD threadId, const TSavedEntry& saved) {
    // Removed first: renaming to an empty name would keep the "-".
    SetThreadName(threadId, "");
    if (saved.Found && (!saved.Name.empty() || saved.CreatorAddr != 0))
        SetThreadInfo(threadId, 0, saved.Name.c_str(), saved.CreatorText.c_str(), saved.CreatorAddr,
                      saved.CreatorTid);
}

void ExportTrace(TSavedEntry& saved, std::string& report) {
    const DWORD self = GetCurrentThreadId();
    // The main thread's section is the heart of the hang form: hidden as "-"
    // it would be missing from its own report.
    const bool hide = self != System_MainThreadID;
    if (hide) {
        ReadOwnEntry(self, saved);
        SetThreadName(self, "-");
    }
    System::TryFinally(
        [&] {
            ComposeBugReport(true, nullptr, nullptr, 0, 0, 0, true, report);
            CopyTextToClipboard(report);
        },
        [&] {
            if (hide) RestoreOwnEntry(self, saved);
        });
}

}  // namespace

extern "C" DWORD __stdcall vuzOdozuDodazar(DWORD) {
    // Declared out here so that they are released on return also when the
    // guarded part was left by a fault.
    TSavedEntry saved;
    std::string report;
    // A thread started into the process from outside has no handler of its
    // own: a fault here must not end the process.
    System::TryExcept([&] { ExportTrace(saved, report); }, [](System::TObject*) { NoteSwallowedFault(npTraceExport); });
    return 0;
}
