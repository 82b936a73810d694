// Composing the outside report.
#include "OutsideReport.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "OutsideDisassembly.h"
#include "OutsideHeader.h"
#include "OutsideThreads.h"
#include "process/ReportTexts.h"
#include "verUduzore.h"

namespace guardian {

const char OutsideClosingNote[] = " O relat\xf3rio foi escrito de fora do processo, pelo guardi\xe3o.";

namespace {

const char FailedComposition[] = "Um erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros.";

std::string Hex(uint32_t value, int digits = 1) {
    char b[16];
    snprintf(b, sizeof b, "%0*X", digits, value);
    return b;
}

SYSTEMTIME LocalNow() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return t;
}

std::string Header(DWORD processId, const char* executable) {
    std::string h = "data/hora         : " + TimeText(LocalNow()) + "\r\n";
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = sizeof name;
    if (GetComputerNameA(name, &n)) h += "computador        : " + std::string(name, n) + "\r\n";
    h += "id dp processo    : $" + Hex(processId) + "\r\n";
    const char* slash = strrchr(executable, '\\');
    h += "execut\xe1vel        : " + std::string(slash ? slash + 1 : executable) + "\r\n";
    return h;
}

// The class name of the exception object, read from the program: the
// object's first field is its class reference, 44 bytes below which the
// class header keeps a pointer to the name (a length byte, then the text).
// "" when it cannot be read.
std::string RawClassName(const TRemoteProcess& p, uint32_t object) {
    uint32_t cls = 0, namePtr = 0;
    unsigned char text[256];
    if (!object || !p.ReadValue(object, cls) || !p.ReadValue(cls - 44, namePtr) || !p.Read(namePtr, text, 1) ||
        !text[0] || !p.Read(namePtr + 1, text + 1, text[0]))
        return "";
    return std::string((const char*)text + 1, text[0]);
}

std::string ClassName(const TRemoteProcess& p, uint32_t object) {
    std::string name = RawClassName(p, object);
    return name.empty() ? "Unknown" : OneLine(name);
}

// Whether the object's class or an ancestor is named name: the header's
// parent field (36 bytes below the class reference) points to the variable
// that holds the parent's reference.
bool InheritsFromName(const TRemoteProcess& p, uint32_t object, const char* name) {
    uint32_t cls = 0;
    if (!object || !p.ReadValue(object, cls)) return false;
    for (int depth = 0; cls && depth < 64; ++depth) {
        uint32_t namePtr = 0, parentVar = 0;
        unsigned char text[256];
        if (!p.ReadValue(cls - 44, namePtr) || !p.Read(namePtr, text, 1) || !p.Read(namePtr + 1, text + 1, text[0]))
            return false;
        if (std::string((const char*)text + 1, text[0]) == name) return true;
        if (!p.ReadValue(cls - 36, parentVar) || !parentVar || !p.ReadValue(parentVar, cls)) return false;
    }
    return false;
}

// The exception's message as the program's report gives it: the message
// field of an exception object (the run-time library's Exception or the
// framework's ZovUravadedo: the class reference, then the message, a C++
// string that begins with its text's address and length), else the class
// name; control characters left out, "Unknown" for nothing.
const uint32_t kMessageOffset = 4;
const uint32_t kMessageMax = 64 * 1024;
std::string Message(const TRemoteProcess& p, uint32_t object) {
    std::string text;
    if (object) {
        if (InheritsFromName(p, object, "ZovUravadedo") || InheritsFromName(p, object, "Exception")) {
            struct { uint32_t Text, Length; } field;
            if (p.ReadValue(object + kMessageOffset, field)) {
                const bool cut = field.Length > kMessageMax;
                const uint32_t length = cut ? kMessageMax : field.Length;
                text.resize(length);
                uint32_t done = 0;
                // Page by page: a length that lies keeps what can be read.
                while (done < length) {
                    uint32_t chunk = 0x1000 - ((field.Text + done) & 0xFFF);
                    if (chunk > length - done) chunk = length - done;
                    if (!p.Read(field.Text + done, &text[done], chunk)) break;
                    done += chunk;
                }
                text.resize(done);
                if (done && (cut || done < length)) text += " [...]";
            }
        } else {
            text = RawClassName(p, object);
        }
    }
    std::string kept;
    for (char c : text)
        if ((unsigned char)c >= 32) kept += c;
    return kept.empty() ? "Unknown" : kept;
}

struct TLine {
    uint32_t Address, Slot;
    char Mark;
    std::string Module, File, Routine;
    uint32_t ModuleBase, Line, LineOffset, RoutineOffset;
    bool InModule, HasLine, HasRoutine;
};

void Describe(const TRemoteProcess& p, uint32_t address, uint32_t lookup, TLine& l) {
    l = TLine();
    l.Address = address;
    l.Mark = ' ';
    const TRemoteModule* m = p.ModuleAt(lookup);
    if (!m) return;
    l.InModule = true;
    l.ModuleBase = m->Base;
    l.Module = m->Name.empty() ? "?" : m->Name.substr(0, 63);
    uint32_t start, lineStart;
    if (p.Symbol(*m, lookup, l.Routine, start, l.File, l.Line, lineStart)) {
        l.HasRoutine = true;
        l.RoutineOffset = lookup - start;
        if (!l.File.empty()) {
            l.HasLine = true;
            l.File = l.File.substr(0, 63);
            l.LineOffset = lookup - lineStart;
        }
    } else if (p.Export(*m, lookup, l.Routine, start)) {
        l.HasRoutine = true;
        l.RoutineOffset = lookup - start;
    }
    l.Routine = l.Routine.substr(0, 199);
}

// The columns of the program's own traces: address and mark (with option C
// the slot), module (and its offset), file, line and offset, routine.
std::string Format(const std::vector<TLine>& lines, bool relative) {
    size_t moduleWidth = 0, fileWidth = 0;
    for (const TLine& l : lines) {
        size_t n = l.Module.size();
        if (relative && l.InModule) n += 1 + Hex(l.Address - l.ModuleBase).size();
        moduleWidth = std::max(moduleWidth, n);
        fileWidth = std::max(fileWidth, l.File.size());
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TLine& l = lines[i];
        std::string s;
        if (i) out += "\r\n";
        s += Hex(l.Address, 8);
        s += l.Mark;
        if (relative) s += l.Slot ? " @" + Hex(l.Slot, 8) : std::string(10, ' ');
        s += ' ';
        std::string module = l.Module;
        if (relative && l.InModule) module += "+" + Hex(l.Address - l.ModuleBase);
        s += module + std::string(moduleWidth + 1 - module.size(), ' ');
        if (fileWidth) {
            s += l.File + std::string(fileWidth - l.File.size() + 1, ' ');
            if (l.HasLine) {
                char b[32];
                snprintf(b, sizeof b, "%5u +0x%-4X", l.Line, l.LineOffset);
                s += b;
            } else {
                s += std::string(13, ' ');
            }
        }
        if (l.HasRoutine) {
            s += l.Routine;
            if (l.RoutineOffset) s += " + 0x" + Hex(l.RoutineOffset);
        } else if (!l.InModule) {
            s += '?';
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out += s;
    }
    return out;
}

// The start of the routine around address: from the symbol table, else the
// nearest export within 4 KB (0 when neither knows it), as the program's
// tracer finds it for the disassembly.
uint32_t RoutineStart(const TRemoteProcess& p, uint32_t address) {
    const TRemoteModule* m = p.ModuleAt(address);
    if (!m) return 0;
    std::string routine, file;
    uint32_t start, line, lineStart;
    if (p.Symbol(*m, address, routine, start, file, line, lineStart)) return start;
    return p.Export(*m, address, routine, start) && address - start < 0x1000 ? start : 0;
}

// What a trace leaves for the disassembly: where it starts and the fault's
// address (a raise inside the run-time library shows its caller's code).
struct TDisassemblySlots {
    uint32_t ExceptAddr;
    uint32_t Start;  // 0: found back from the fault
};

std::string Trace(TRemoteProcess& p, const TGuardianBlock& b, const TRemoteThread& t, uint32_t current, bool failing,
                  bool external, uint32_t esp, uint32_t ebp, uint32_t creation, TDisassemblySlots* slots) {
    if (!t.HaveContext || !t.StackTop)
        return failing ? "- ??? (" + verUduzore::IntToHexEx(current, 1, '0') + ")" : "- ???";
    if (!esp) esp = t.Context.Esp;
    if (!ebp) ebp = t.Context.Ebp;
    if (!current) current = t.Context.Eip;
    // A raised object's address is the return address of the raising call.
    const bool currentIsReturn = failing && !external;
    static durOvivaVavez::TFrame frames[256];
    int count = durOvivaVavez::WalkStack(p.WalkSource(), current, currentIsReturn, esp, t.StackTop, ebp,
                                         b.StackOptionB != 0, frames, 256, nullptr, nullptr);
    if (failing && current && slots) {
        uint32_t at = currentIsReturn ? current - 1 : current, start = RoutineStart(p, at);
        const TRemoteModule* m = p.ModuleAt(at);
        if (!external && m && m->IsRtl) {
            // Raised by the run-time library for its caller: show the caller's code.
            for (int i = 1; i < count; ++i) {
                const TRemoteModule* outer = p.ModuleAt(frames[i].Address - 1);
                if (frames[i].Kind == durOvivaVavez::fkUnconfirmed || (outer && outer->IsRtl)) continue;
                start = RoutineStart(p, frames[i].Address - 1);
                if (frames[i].CallSite) slots->ExceptAddr = frames[i].CallSite;
                break;
            }
        }
        if (start) slots->Start = start;
    }
    std::vector<TLine> lines;
    for (int i = 0; i < count; ++i) {
        const durOvivaVavez::TFrame& f = frames[i];
        TLine l;
        Describe(p, f.Address, f.Kind == durOvivaVavez::fkCurrent && !currentIsReturn ? f.Address : f.Address - 1, l);
        l.Slot = f.Slot;
        l.Mark = f.Kind == durOvivaVavez::fkUnconfirmed ? '?' : ' ';
        if (b.StackOptionA && f.Kind != durOvivaVavez::fkCurrent && !l.HasRoutine) continue;
        if (!lines.empty() && lines.back().Address == f.Address) continue;
        lines.push_back(l);
    }
    if (creation) {
        // The last line: where the thread was created (a return address).
        TLine l;
        Describe(p, creation, creation - 1, l);
        if (lines.empty()) return "- ???\r\n" + Format(std::vector<TLine>{l}, b.StackOptionC != 0);
        lines.push_back(l);
    }
    return lines.empty() ? std::string("- ???") : Format(lines, b.StackOptionC != 0);
}

std::string ModuleList(const TRemoteProcess& p) {
    std::string out = "m\xf3" "dulos:";
    size_t nameWidth = 0, versionWidth = 0;
    std::vector<std::string> versions;
    for (const TRemoteModule& m : p.Modules()) {
        std::string v;
        if (m.Version) {
            char b[48];
            snprintf(b, sizeof b, "%u.%u.%u.%u", unsigned(m.Version >> 48), unsigned(m.Version >> 32) & 0xFFFF,
                     unsigned(m.Version >> 16) & 0xFFFF, unsigned(m.Version) & 0xFFFF);
            v = b;
        }
        versions.push_back(v);
        nameWidth = std::max(nameWidth, m.Name.size());
        versionWidth = std::max(versionWidth, v.size());
    }
    for (size_t i = 0; i < p.Modules().size(); ++i) {
        const TRemoteModule& m = p.Modules()[i];
        out += "\r\n" + Hex(m.Base, 8) + " " + m.Name + std::string(nameWidth + 1 - m.Name.size(), ' ') +
               versions[i] + std::string(versionWidth + 1 - versions[i].size(), ' ') + m.Directory;
    }
    return out;
}

}  // namespace

std::string ComposeOutsideReport(TRemoteProcess& p, const TGuardianBlock& b, const TGuardianSlot& slot,
                                 const char* executable) {
    std::string report = ComposeOutsideHeader(p, p.Process(), b, executable);
    const DWORD failing = (DWORD)slot.ThreadId;
    TDisassemblySlots disassembly{slot.ExceptAddr, 0};
    if (slot.Frozen) {
        report += "mensagem de erro  : A aplica\xe7\xe3o parece estar congelada!";
    } else {
        const std::string className = ClassName(p, slot.ExceptObject);
        report += "classe do erro    : " + className;
        std::string message = Message(p, slot.ExceptObject);
        if (message != className) {
            while (!message.empty() && (message.back() == '.' || message.back() == '!')) message.pop_back();
            report += "\r\nmensagem de erro  : " + message + ".";
        }
    }
    std::vector<TRemoteThread>& threads = p.Threads();
    const TRemoteRegistry registry = ReadRemoteRegistry(p, p.Process(), b);
    const std::vector<DWORD> own = ReadOwnThreads(p, b);
    // A system exception (a dying thread's) is external; a raised object only
    // when its class says so.
    const bool external = slot.State == gsDying || InheritsFromName(p, slot.ExceptObject, "EExternal");
    auto section = [&](const TRemoteThread& t, bool isFailing, bool forced) {
        uint32_t creation = 0, creatorTid = 0;
        const std::string name = RemoteThreadName(registry, t.Id, forced, &creation, &creatorTid);
        if (name.empty()) return;  // registered as "-": not shown
        const bool traced = t.HaveContext && t.StackTop;
        std::string body = Trace(p, b, t, isFailing ? slot.ExceptAddr : 0, isFailing, external,
                                 isFailing ? slot.ExceptEsp : 0, isFailing ? slot.ExceptEbp : 0,
                                 traced ? creation : 0, isFailing ? &disassembly : nullptr);
        if (creation && traced) {
            // The creator line goes just before the trace's last line, the creation address.
            size_t cr = body.rfind('\r');
            if (cr != std::string::npos)
                body.insert(cr, "\r\n>> criado por " + RemoteThreadName(registry, creatorTid, true, nullptr, nullptr) +
                                    " em:");
        }
        report += "\r\n\r\n" + name + ":\r\n" + body;
    };
    // The failing thread first, then the main thread, then every other but
    // the crash reporter's own.
    for (const TRemoteThread& t : threads)
        if (t.Id == failing && !slot.Frozen) section(t, true, true);
    for (const TRemoteThread& t : threads)
        if (t.Id == b.MainThreadId && (t.Id != failing || slot.Frozen)) section(t, false, false);
    if (b.ReportAllThreads)
        for (const TRemoteThread& t : threads)
            if ((t.Id != failing || slot.Frozen) && t.Id != b.MainThreadId &&
                std::find(own.begin(), own.end(), t.Id) == own.end())
                section(t, false, false);
    if (b.ReportModules) report += "\r\n\r\n" + ModuleList(p);
    uint32_t hook = 0;
    if (b.DisAsmHookAddress && p.ReadValue(b.DisAsmHookAddress, hook) && hook && disassembly.ExceptAddr) {
        std::string text = OutsideDisassembly(p, disassembly.Start, disassembly.ExceptAddr, b.DisassemblyCount,
                                              b.DisassemblyOption != 0);
        if (!text.empty()) report += "\r\n\r\ndesassemblando:\r\n" + text;
    }
    report += "\r\n\r\n" + std::string(FailedComposition) + " " + verUduzore::IntToHexEx(slot.ExceptAddr, 1, '0') +
              OutsideClosingNote;
    return report;
}

std::string ComposeEndingReport(DWORD processId, DWORD exitCode, const char* executable) {
    return Header(processId, executable) + "mensagem de erro  : O programa terminou com o c\xf3" "digo " +
           Hex(exitCode, 8) + " sem que um relat\xf3rio pudesse ser feito." + "\r\n\r\n" + FailedComposition +
           OutsideClosingNote;
}

}  // namespace guardian
