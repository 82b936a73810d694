// Names of code addresses for the disassembly: the stack tracer's names when
// it has given its symbol source, else the export table of the module that
// holds the address, read straight from the mapped PE headers.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "ProcessView.h"
#include "Live.h"
#include "dadAdoVuz.h"

namespace dadAdoVuz {

namespace {

// Set once by the stack tracer during initialisation; read without a lock
// (a single aligned pointer) because naming runs while threads are frozen.
TSymbolNameProc volatile symbolNameProc = nullptr;

// Names further than this beyond an export are not that export's.
const uint32_t kMaxExportDistance = 0x1000;

template <class T>
bool Read(uint32_t address, T& value) {
    return ProcessView::ReadValue(address, value);
}

bool ReadText(uint32_t address, char* buffer, size_t size) {
    size_t i = 0;
    for (; i + 1 < size; ++i) {
        if (!Read(address + i, buffer[i])) return false;
        if (!buffer[i]) return true;
    }
    buffer[i] = 0;
    return true;
}

void AppendHex(std::string& s, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", (unsigned)v);
    s += buf;
}

// "module!export", "module!export+0x12" or "module+0x1234".
bool NameFromExports(uint32_t address, std::string& name) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) || mbi.Type != MEM_IMAGE)
        return false;
    const uint32_t base = reinterpret_cast<uint32_t>(mbi.AllocationBase);
    ProcessView::TImageHeaders image;
    if (!ProcessView::ReadImageHeaders(base, image)) return false;
    char module[MAX_PATH] = "";
    // The loader's record read without its lock (GetModuleFileName takes it:
    // the disassembly is made while other threads are frozen).
    wchar_t path[MAX_PATH];
    if (const size_t length = ProcessView::LoadedModulePath(base, path, MAX_PATH)) {
        const wchar_t* name = path;
        for (size_t i = 0; i < length; ++i)
            if (path[i] == L'\\') name = path + i + 1;
        const int n = WideCharToMultiByte(CP_ACP, 0, name, -1, module, sizeof module, nullptr, nullptr);
        if (n <= 0) module[0] = 0;
    }
    const uint32_t rva = address - base;
    ProcessView::TExportTable table = {};
    const bool hasExports = ProcessView::ReadExportTable(image, table);
    const IMAGE_EXPORT_DIRECTORY& exp = table.Directory;
    uint32_t bestRva = 0, bestIndex = 0xFFFFFFFF;
    if (hasExports) {
        if (!module[0]) ReadText(base + exp.Name, module, sizeof module);
        for (uint32_t i = 0; i < table.FunctionCount; ++i) {
            uint32_t f;
            if (!ProcessView::ExportFunctionRva(table, i, f)) break;
            if (f && !ProcessView::IsForwarder(table, f) && f <= rva && (bestIndex == 0xFFFFFFFF || f > bestRva)) {
                bestRva = f;
                bestIndex = i;
            }
        }
    }
    name = module[0] ? module : "?";
    if (bestIndex != 0xFFFFFFFF && rva - bestRva < kMaxExportDistance) {
        char fn[256] = "";
        for (uint32_t n = 0; n < table.NameCount; ++n) {
            WORD ordinalIndex;
            uint32_t nameRva;
            if (!ProcessView::ExportName(table, n, nameRva, ordinalIndex)) break;
            if (ordinalIndex == bestIndex) {
                ReadText(base + nameRva, fn, sizeof fn);
                break;
            }
        }
        name += "!";
        if (fn[0]) {
            name += fn;
        } else {
            name += "#";
            name += std::to_string(exp.Base + bestIndex);
        }
        if (rva != bestRva) {
            name += "+";
            AppendHex(name, rva - bestRva);
        }
    } else {
        name += "+";
        AppendHex(name, rva);
    }
    return true;
}

}  // namespace

void SetSymbolNameProc(TSymbolNameProc proc) {
    symbolNameProc = proc;
}

bool NameCodeAddress(uint32_t address, std::string& name) {
    name.clear();
    TSymbolNameProc proc = symbolNameProc;
    if (proc && proc(reinterpret_cast<const void*>(address), name) && !name.empty()) return true;
    name.clear();
    return NameFromExports(address, name);
}

}  // namespace dadAdoVuz
