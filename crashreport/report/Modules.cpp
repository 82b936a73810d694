// Module enumeration and the module list of the report.
#include "report/Modules.h"

#include "System.h"
#include "core/CrashHelpers.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "report/FileNames.h"

namespace {

// The walk itself, under a guard so that a fault (in a version resource read,
// say) ends it with what was found.
void WalkAddressSpace(bool withVersions, std::vector<TLoadedModule>& modules) {
    MEMORY_BASIC_INFORMATION mbi;
    uintptr_t address = 0;
    void* previousBase = nullptr;
    HANDLE self = GetCurrentProcess();
    while (VirtualQueryEx(self, (void*)address, &mbi, sizeof mbi) == sizeof mbi) {
        // Only a mapped image can be a module: the name is not asked of the
        // other regions (each asking takes the loader's lock, which a thread
        // loading libraries may hold for long).
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_IMAGE && mbi.AllocationBase == mbi.BaseAddress &&
            mbi.AllocationBase != previousBase) {
            std::string path = GetModuleFileNameStr((HMODULE)mbi.AllocationBase);
            if (!path.empty()) {
                TLoadedModule m;
                m.Base = (uint32_t)(uintptr_t)mbi.AllocationBase;
                m.FileName = ExtractFileNameStr(path);
                m.Directory = ExtractFilePathStr(path);
                if (!m.Directory.empty() && m.Directory.back() == '\\') m.Directory.pop_back();
                if (withVersions) {
                    uint64_t v = vuzAzore::GetFileVersion(path);
                    if (v != 0) m.Version = vuzAzore::FileVersionToStr(v);
                }
                modules.push_back(m);
            }
        }
        previousBase = mbi.AllocationBase;
        uintptr_t next = (uintptr_t)mbi.BaseAddress + mbi.RegionSize;
        if (next <= address) break;  // wrapped past the top of the address space
        address = next;
    }
}

}  // namespace

std::vector<TLoadedModule> EnumLoadedModules(bool withVersions) {
    std::vector<TLoadedModule> modules;
    System::TryExcept([&] { WalkAddressSpace(withVersions, modules); }, [](System::TObject*) {});
    return modules;
}

std::string FormatModuleList(const std::vector<TLoadedModule>& modules) {
    size_t nameWidth = 0, versionWidth = 0;
    for (const TLoadedModule& m : modules) {
        if (m.FileName.size() > nameWidth) nameWidth = m.FileName.size();
        if (m.Version.size() > versionWidth) versionWidth = m.Version.size();
    }
    ++nameWidth;
    ++versionWidth;
    std::string text = "m\xf3" "dulos:";
    for (const TLoadedModule& m : modules) {
        text += "\r\n";
        text += verUduzore::IntToHexEx(m.Base, 8, '0').substr(1);
        // Names come from the file system: each row stays one line.
        text += ' ';
        text += OneLine(m.FileName);
        text.append(nameWidth - m.FileName.size(), ' ');
        text += OneLine(m.Version);
        text.append(versionWidth - m.Version.size(), ' ');
        text += OneLine(m.Directory);
    }
    return text;
}

std::string GetModuleList() { return FormatModuleList(EnumLoadedModules(true)); }
