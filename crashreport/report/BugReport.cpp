// Composition of the bug report: exception lines, thread sections, module
// list and disassembly, around the header.
#include "report/BugReport.h"

#include <string.h>
#include <unordered_set>
#include <vector>

#include "ProcessView.h"
#include "System.h"
#include "process/CrashHelpers.h"
#include "process/ReportTexts.h"
#include "process/CrashThreads.h"
#include "process/ThreadContext.h"
#include "process/ThreadRegistry.h"
#include "process/Threads.h"
#include "process/CrashNotes.h"
#include "report/Modules.h"
#include "report/ReportHeader.h"
#include "verUduzore.h"

using verUduzore::IntToHexEx;

const char* const ComposeErrorText = "Um erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros.";

namespace {


std::string Hex(uint32_t value) { return IntToHexEx(value, 1, '0'); }

// ---- Thread names -----------------------------------------------------------

struct TRegistryFacts {
    DWORD ThreadId = 0;
    std::string Name, CreatorText;
    uint32_t CreatorAddr = 0, CreatorTid = 0;
};

// What the registry says about the threads, read under one holding of the
// list lock: the report names every thread (and creators) from it, so that a
// busy lock costs one wait of 50 ms, not one per name.
struct TRegistrySnapshot {
    bool Available = false;  // the registry exists and its lock was had in time
    std::vector<TRegistryFacts> Entries;
    const TRegistryFacts* Find(DWORD threadId) const {
        for (const TRegistryFacts& f : Entries)
            if (f.ThreadId == threadId) return &f;
        return nullptr;
    }
};

// A zero-terminated text of a registry entry, read to a bound.
std::string EntryText(const char* address) {
    std::string text;
    char page[0x1000];
    for (uint32_t at = (uint32_t)(uintptr_t)address; at && text.size() < kForeignTextMax;) {
        uint32_t chunk = 0x1000 - (at & 0xFFF);
        if (!ProcessView::Read(at, chunk, page)) break;
        const char* end = (const char*)memchr(page, 0, chunk);
        text.append(page, end ? end - page : chunk);
        if (end) return text;
        at += chunk;
    }
    if (text.size() > kForeignTextMax) text.resize(kForeignTextMax);
    if (!text.empty()) text += kForeignTextCut;
    return text;
}

// Copies the entries (all of them, or only onlyId's when it is not 0); called
// with the list lock held. The list may be damaged: entries are read through
// the process view, and the walk ends at an unreadable entry, at one met
// before (a loop) or after kMaxRegistryEntries; what was read before counts.
void CopyRegistryEntries(DWORD onlyId, TRegistrySnapshot& snapshot) {
    std::unordered_set<uint32_t> visited, threads;
    uint32_t at = 0;
    if (!ProcessView::ReadValue((uint32_t)(uintptr_t)&ThreadRegistry->Head, at)) return;
    for (unsigned steps = 0; at && steps < kMaxRegistryEntries; ++steps) {
        if (!visited.insert(at).second) return;
        TThreadRegistryEntry e;
        if (!ProcessView::Read(at, 12, &e)) return;
        const uint32_t next = (uint32_t)(uintptr_t)e.Next;
        if (onlyId && e.ThreadId != onlyId) {
            at = next;
            continue;
        }
        // An entry whose thread has ended, not yet cleaned up, names nothing:
        // its id may belong to another thread by now.
        const SIZE_T size = EntrySize((TThreadRegistryEntry*)(uintptr_t)at);
        if (size > 24 && ProcessView::Read(at + 24, 4, &e.Handle) && EntryThreadEnded(&e, size)) {
            at = next;
            continue;
        }
        // A thread has one entry; the first one found counts.
        if (!threads.insert(e.ThreadId).second) {
            at = next;
            continue;
        }
        snapshot.Entries.emplace_back();
        TRegistryFacts& facts = snapshot.Entries.back();
        facts.ThreadId = e.ThreadId;
        facts.Name = EntryText(e.Name);
        if (size > 12 && ProcessView::Read(at + 12, 12, &e.CreatorText)) {
            facts.CreatorAddr = e.CreatorAddr;
            facts.CreatorTid = e.CreatorTid;
            facts.CreatorText = EntryText(e.CreatorText);
        }
        if (onlyId) return;
        at = next;
    }
}

void ReadRegistry(DWORD onlyId, TRegistrySnapshot& snapshot) {
    TThreadRegistryHeader* registry = ThreadRegistry;
    if (!registry) return;
    // The only lock of the composer. Its owners hold it briefly and never
    // while suspended (freezing takes it before suspending a thread), so a
    // short wait is enough; past 50 ms the names do without it.
    DWORD wait = WaitForSingleObject(registry->ListMutex, 50);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        AddCrashNote(cnThreadNamesLeftOut, wait);
        return;
    }
    snapshot.Available = true;
    System::TryExcept([&] { CopyRegistryEntries(onlyId, snapshot); },
                      [](System::TObject*) { NoteSwallowedFault(npRegistryNames); });
    ReleaseMutex(registry->ListMutex);
}

std::string NameFromSnapshot(const TRegistrySnapshot& snapshot, DWORD threadId, bool forced, uint32_t* creationAddr,
                             uint32_t* creatorTid) {
    if (creationAddr) *creationAddr = 0;
    if (creatorTid) *creatorTid = 0;
    std::string fallback = "thread " + Hex(threadId);
    const TRegistryFacts* facts = snapshot.Available ? snapshot.Find(threadId) : nullptr;
    if (!facts) return fallback;
    if (creationAddr) *creationAddr = facts->CreatorAddr;
    if (creatorTid) *creatorTid = facts->CreatorTid;
    if (!forced && facts->Name == "-") return "";
    // Names come from the threads themselves: shown on one line, so that no
    // name can make lines of its own in the report.
    if (!facts->Name.empty() && facts->Name != "-") return OneLine(facts->Name) + " (" + Hex(threadId) + ")";
    if (!facts->CreatorText.empty()) fallback += " (" + OneLine(facts->CreatorText) + ")";
    return fallback;
}

}  // namespace

std::string GetThreadName(DWORD threadId, bool forced, uint32_t* creationAddr, uint32_t* creatorTid) {
    TRegistrySnapshot snapshot;
    ReadRegistry(threadId, snapshot);
    return NameFromSnapshot(snapshot, threadId, forced, creationAddr, creatorTid);
}

namespace {

// The calling thread's own registers: a thread cannot stop to be read by
// itself. The frame is this routine's caller's.
__attribute__((noinline)) void OwnRegisters(uint32_t& esp, uint32_t& ebp, uint32_t& eip) {
    esp = (uint32_t)(uintptr_t)__builtin_frame_address(0) + 8;
    ebp = *(const uint32_t*)__builtin_frame_address(0);
    eip = (uint32_t)(uintptr_t)__builtin_return_address(0);
}

}  // namespace

bool GetThreadStackInfo(DWORD threadId, TThreadStackInfo& info) {
    // A thread the freeze keeps suspended was read when it was known to be
    // stopped at a safe moment; asking again could wait for ever.
    TFrozenThread frozen;
    if (FindFrozenThread(threadId, frozen)) {
        info.StackPointer = frozen.StackPointer;
        info.StackTop = frozen.StackTop;
        info.InstructionPointer = frozen.InstructionPointer;
        info.FramePointer = frozen.FramePointer;
        return true;
    }
    uint32_t esp, ebp, eip;
    if (threadId == GetCurrentThreadId()) {
        OwnRegisters(esp, ebp, eip);
    } else {
        HANDLE thread = OpenThreadById(threadId, THREAD_GET_CONTEXT);
        if (!thread) return false;
        CONTEXT context;
        bool ok = ReadThreadContextBounded(thread, context, kContextReadMs) == crRead;
        CloseHandle(thread);
        if (!ok) return false;
        esp = context.Esp;
        ebp = context.Ebp;
        eip = context.Eip;
    }
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((void*)(uintptr_t)esp, &mbi, sizeof mbi) != sizeof mbi) return false;
    info.StackPointer = esp;
    info.StackTop = (uint32_t)((uintptr_t)mbi.BaseAddress + mbi.RegionSize);
    info.InstructionPointer = eip;
    info.FramePointer = ebp;
    return true;
}

namespace {

// ---- Sections ---------------------------------------------------------------

// One composition: its inputs and the two slots the stack tracer may write.
struct TComposition {
    bool Frozen;
    System::TObject* ExceptObject;
    DWORD ThreadId;
    DWORD ExceptEsp, ExceptEbp;
    bool ShowProgress;
    void* ExceptAddr;    // the exception-address slot
    void* DisAsmStart;   // where the disassembly starts, 0 = at the exception address
    durOvivaVavez::TProgressHandle Progress;
    TRegistrySnapshot Registry;
    // Each thread's registers are read once per report: a thread that cannot
    // be read costs its time limit once, not once for the weights and again
    // for its section.
    struct TStackRead {
        DWORD ThreadId;
        bool Ok;
        TThreadStackInfo Info;
    };
    std::vector<TStackRead> Stacks;
};

bool StackInfoOf(TComposition& c, DWORD threadId, TThreadStackInfo& info) {
    // The calling thread's registers are its own of this moment: never kept.
    if (threadId == GetCurrentThreadId()) return GetThreadStackInfo(threadId, info);
    for (const TComposition::TStackRead& r : c.Stacks)
        if (r.ThreadId == threadId) {
            info = r.Info;
            return r.Ok;
        }
    TComposition::TStackRead r{threadId, false, {}};
    r.Ok = GetThreadStackInfo(threadId, r.Info);
    c.Stacks.push_back(r);
    info = r.Info;
    return r.Ok;
}

std::string GetThreadSection(TComposition& c, DWORD threadId, bool failing, bool external, bool slots,
                             uint32_t currentAddress, bool forced) {
    uint32_t creationAddr = 0, creatorTid = 0;
    std::string name = NameFromSnapshot(c.Registry, threadId, forced, &creationAddr, &creatorTid);
    if (name.empty()) return "";
    std::string heading = "\r\n\r\n" + name + ":\r\n";
    std::string body = failing ? "- ??? (" + Hex(currentAddress) + ")" : "- ???";
    TThreadStackInfo stack;
    if (!StackInfoOf(c, threadId, stack)) {
        AddCrashNote(cnSectionWithoutTrace, threadId);
        return heading + body;
    }
    // The calling thread is traced from this frame, which stays live while
    // the tracer runs below it (registers taken deeper down would point into
    // frames the trace itself overwrites).
    if (threadId == GetCurrentThreadId()) OwnRegisters(stack.StackPointer, stack.FramePointer, stack.InstructionPointer);
    if (!failing) {
        currentAddress = stack.InstructionPointer;
    } else {
        if (c.ExceptEsp) stack.StackPointer = c.ExceptEsp;
        if (c.ExceptEbp) stack.FramePointer = c.ExceptEbp;
    }
    const TCrashReportSettings& s = CrashReportSettings;
    body = durOvivaVavez::StackTrace(s.stackOptionA, s.stackOptionB, s.stackOptionC, (const void*)(uintptr_t)currentAddress,
                                     failing, external, stack.StackPointer, stack.StackTop,
                                     (const void*)(uintptr_t)creationAddr, slots ? &c.ExceptAddr : nullptr,
                                     slots ? &c.DisAsmStart : nullptr, c.Progress, stack.FramePointer);
    if (creationAddr != 0) {
        // The tracer gives the creation address as the last line; the creator
        // line goes just before it.
        int cr = verUduzore::PosChars(verUduzore::TCharSet("\r"), body, (int)body.size(), 1);
        if (cr > 0)
            body.insert((size_t)cr - 1,
                        "\r\n>> criado por " + NameFromSnapshot(c.Registry, creatorTid, true, nullptr, nullptr) + " em:");
    }
    return heading + body;
}

void AddProgressFor(TComposition& c, DWORD threadId) {
    // Without an indicator there is nothing to weigh.
    if (!c.Progress) return;
    TThreadStackInfo stack;
    if (StackInfoOf(c, threadId, stack))
        durOvivaVavez::AddProgressArea(c.Progress, (uint64_t)(uint32_t)((stack.StackTop - stack.StackPointer) * 100u));
}

void ComposeThreads(TComposition& c, std::string& text) {
    const TCrashReportSettings& s = CrashReportSettings;
    DWORD mainThread = System_MainThreadID;
    std::vector<DWORD> threads;
    if (s.reportAllThreads) {
        threads = EnumThreads();
        for (DWORD id : threads) AddProgressFor(c, id);
    } else {
        AddProgressFor(c, c.ThreadId);
        if (c.ThreadId != mainThread) AddProgressFor(c, mainThread);
    }
    c.DisAsmStart = nullptr;
    ReadRegistry(0, c.Registry);

    if (!c.Frozen) {
        std::string className = GetExceptClass(c.ExceptObject);
        text += "classe do erro    : " + className;
        std::string message = GetExceptMessage(c.ExceptObject);
        if (message != className) {
            while (!message.empty() && (message.back() == '.' || message.back() == '!')) message.pop_back();
            text += "\r\nmensagem de erro  : " + message + ".";
        }
        text += GetThreadSection(c, c.ThreadId, true, InheritsFromName(c.ExceptObject, "EExternal"), true,
                                 (uint32_t)(uintptr_t)c.ExceptAddr, true);
        durOvivaVavez::ProgressAreaDone(c.Progress);
    } else {
        text += "mensagem de erro  : " + s.frozenMessage.Text();
    }

    if (c.Frozen) {
        text += GetThreadSection(c, mainThread, false, false, true, 0, false);
        durOvivaVavez::ProgressAreaDone(c.Progress);
    } else if (c.ThreadId != mainThread) {
        text += GetThreadSection(c, mainThread, false, false, false, 0, false);
        durOvivaVavez::ProgressAreaDone(c.Progress);
    }

    if (!s.reportAllThreads) return;
    for (DWORD id : threads) {
        if ((!c.Frozen && id == c.ThreadId) || id == mainThread) continue;
        // The crash reporter's own threads have nothing to tell.
        if (id != FreezeWatchThread && id != HandlingThreadId && !IsFreezeHelperThread(id))
            text += GetThreadSection(c, id, false, false, false, 0, false);
        durOvivaVavez::ProgressAreaDone(c.Progress);
    }
}

// The exception lines (or the hang message) and the thread sections, appended
// to text as they are made, so that a failure keeps what was done.
void GetExceptionSection(TComposition& c, std::string& text) {
    c.Progress = c.ShowProgress ? durOvivaVavez::NewProgressBar() : 0;
    System::TryFinally([&] { ComposeThreads(c, text); }, [&] { durOvivaVavez::CloseProgressBar(c.Progress); });
}

std::string GetDisassembly(const TComposition& c) {
    // Without the routine's start (nil) the disassembler finds the boundaries
    // before the fault backwards from it: the fault itself as the start would
    // show none of the instructions before it.
    std::string text;
    DisAsmHook()(c.DisAsmStart, text, c.ExceptAddr, CrashReportSettings.disassemblyCount, CrashReportSettings.disassemblyOption);
    return text.empty() ? "" : "\r\n\r\ndesassemblando:\r\n" + text;
}

// How far a composition got: a failure before the header's lines were
// placed still gets them (as many as can be made) in front of the sections.
enum class TStage { Sections, Header, Placed };

void ComposeGuarded(TComposition& c, std::string& section, TStage& stage, std::string& report) {
    // The first line comes first and cannot fail: whatever fails later, the
    // report starts as every report starts.
    report = GetBugReportFirstLine();
    System::TRaiseFrame* current = System_RaiseList();
    if (!c.ExceptObject && current) c.ExceptObject = current->ExceptObject;
    if (!c.ExceptAddr && current) c.ExceptAddr = current->ExceptAddr;
    GetExceptionSection(c, section);
    stage = TStage::Header;
    AppendBugReportHeaderLines(report);
    report += section;
    stage = TStage::Placed;
    if (CrashReportSettings.reportModules) report += "\r\n\r\n" + GetModuleList();
    if (DisAsmHook()) report += GetDisassembly(c);
}

}  // namespace

void ComposeBugReport(bool frozen, System::TObject* exceptObject, void* exceptAddr, DWORD threadId, DWORD exceptEsp,
                      DWORD exceptEbp, bool showProgress, std::string& report) {
    report.clear();
    TComposition c{frozen, exceptObject, threadId, exceptEsp, exceptEbp, showProgress, exceptAddr, nullptr, 0, {}, {}};
    std::string section;
    TStage stage = TStage::Sections;
    System::TryExcept([&] { ComposeGuarded(c, section, stage, report); },
                      [&](System::TObject*) {
                          System::TRaiseFrame* failure = System_RaiseList();
                          void* failureAddr = failure ? failure->ExceptAddr : nullptr;
                          AddCrashNote(cnReportCut, (DWORD)stage, (DWORD)(uintptr_t)failureAddr);
                          System::TryExcept(
                              [&] {
                                  // A failure in the thread sections would
                                  // otherwise lose the header's lines: they
                                  // are tried now (those made before a
                                  // failure among them stay).
                                  if (stage == TStage::Sections)
                                      System::TryExcept([&] { AppendBugReportHeaderLines(report); },
                                                        [](System::TObject*) { NoteSwallowedFault(npReportHeader); });
                                  if (stage != TStage::Placed) report += section;
                                  report += "\r\n\r\n";
                                  report += ComposeErrorText;
                                  if (failure) report += " " + Hex((uint32_t)(uintptr_t)failureAddr);
                              },
                              [](System::TObject*) { NoteSwallowedFault(npReportClosing); });
                      });
}
