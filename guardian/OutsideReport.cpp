// Composing the outside report.
#include "OutsideReport.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace guardian {

const char OutsideClosingNote[] = " O relat\xf3rio foi escrito de fora do processo, pelo guardi\xe3o.";

namespace {

const char FailedComposition[] = "Um erro ocorreu durante a composi\xe7\xe3o do relat\xf3rio de erros.";

std::string Hex(uint32_t value, int digits = 1) {
    char b[16];
    snprintf(b, sizeof b, "%0*X", digits, value);
    return b;
}

std::string Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char b[32];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return b;
}

std::string Header(DWORD processId, const char* executable) {
    std::string h = "data/hora         : " + Now() + "\r\n";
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
std::string ClassName(const TRemoteProcess& p, uint32_t object) {
    uint32_t cls = 0, namePtr = 0;
    unsigned char text[256];
    if (!object || !p.ReadValue(object, cls) || !p.ReadValue(cls - 44, namePtr) || !p.Read(namePtr, text, 1) ||
        !text[0] || !p.Read(namePtr + 1, text + 1, text[0]))
        return "Unknown";
    std::string name((const char*)text + 1, text[0]);
    for (char c : name)
        if ((unsigned char)c < 32) return "Unknown";
    return name;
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

std::string Trace(TRemoteProcess& p, const TGuardianBlock& b, const TRemoteThread& t, uint32_t current, bool failing,
                  bool external, uint32_t esp, uint32_t ebp) {
    if (!t.HaveContext || !t.StackTop) return failing ? "- ??? ($" + Hex(current) + ")" : "- ???";
    if (!esp) esp = t.Context.Esp;
    if (!ebp) ebp = t.Context.Ebp;
    if (!current) current = t.Context.Eip;
    // A raised object's address is the return address of the raising call.
    const bool currentIsReturn = failing && !external;
    static durOvivaVavez::TFrame frames[256];
    int count = durOvivaVavez::WalkStack(p.WalkSource(), current, currentIsReturn, esp, t.StackTop, ebp,
                                         b.StackOptionB != 0, frames, 256, nullptr, nullptr);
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
    return lines.empty() ? std::string("- ???") : Format(lines, b.StackOptionC != 0);
}

std::string ThreadName(const TGuardianBlock& b, DWORD id) {
    if (id == b.MainThreadId) return "main thread ($" + Hex(id) + ")";
    return "thread $" + Hex(id);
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
    std::string report = Header(b.ProcessId, executable);
    const DWORD failing = (DWORD)slot.ThreadId;
    if (slot.Frozen) {
        report += "mensagem de erro  : A aplica\xe7\xe3o parece estar congelada!";
    } else {
        report += "classe do erro    : " + ClassName(p, slot.ExceptObject);
    }
    std::vector<TRemoteThread>& threads = p.Threads();
    // A system exception (a dying thread's) is external; a raised object only
    // when its class says so.
    const bool external = slot.State == gsDying || InheritsFromName(p, slot.ExceptObject, "EExternal");
    auto section = [&](const TRemoteThread& t, bool isFailing) {
        report += "\r\n\r\n" + ThreadName(b, t.Id) + ":\r\n" +
                  Trace(p, b, t, isFailing ? slot.ExceptAddr : 0, isFailing, external, isFailing ? slot.ExceptEsp : 0,
                        isFailing ? slot.ExceptEbp : 0);
    };
    // The failing thread first, then the main thread, then every other.
    for (const TRemoteThread& t : threads)
        if (t.Id == failing && !slot.Frozen) section(t, true);
    for (const TRemoteThread& t : threads)
        if (t.Id == b.MainThreadId && (t.Id != failing || slot.Frozen)) section(t, false);
    if (b.ReportAllThreads)
        for (const TRemoteThread& t : threads)
            if (t.Id != failing && t.Id != b.MainThreadId) section(t, false);
    if (b.ReportModules) report += "\r\n\r\n" + ModuleList(p);
    report += "\r\n\r\n" + std::string(FailedComposition) + " $" + Hex(slot.ExceptAddr) + OutsideClosingNote;
    return report;
}

std::string ComposeEndingReport(DWORD processId, DWORD exitCode, const char* executable) {
    return Header(processId, executable) + "mensagem de erro  : O programa terminou com o c\xf3" "digo " +
           Hex(exitCode, 8) + " sem que um relat\xf3rio pudesse ser feito." + "\r\n\r\n" + FailedComposition +
           OutsideClosingNote;
}

}  // namespace guardian
