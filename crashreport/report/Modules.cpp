// Module enumeration and the module list of the report.
#include "report/Modules.h"

#include <algorithm>

#include "ProcessView.h"
#include "System.h"
#include "process/CrashHelpers.h"
#include "process/ReportTexts.h"
#include "process/CrashNotes.h"
#include "verUduzore.h"
#include "vuzAzore.h"
#include "report/FileNames.h"

namespace {

struct TModuleWalk {
    bool WithVersions;
    std::vector<TLoadedModule>* Modules;
};

// The modules of the loader's list, read without its lock: GetModuleFileName
// and the version calls take it (the version calls map the file again), and
// a thread loading libraries may hold it for long or be frozen inside it.
// The names are the loader's, the versions those of the images in memory.
void WalkLoaderList(bool withVersions, std::vector<TLoadedModule>& modules) {
    TModuleWalk walk{withVersions, &modules};
    ProcessView::ForEachLoadedModule(
        [](uint32_t base, uint32_t, uint32_t entry, void* context) {
            TModuleWalk& w = *static_cast<TModuleWalk*>(context);
            wchar_t wide[261];
            std::string path = base ? LoaderPathText(wide, ProcessView::LoaderEntryPath(entry, wide, 261)) : "";
            if (path.empty()) return true;
            for (const TLoadedModule& known : *w.Modules)
                if (known.Base == base) return true;  // a list changing under the walk
            TLoadedModule m;
            m.Base = base;
            m.FileName = ExtractFileNameStr(path);
            m.Directory = ExtractFilePathStr(path);
            if (!m.Directory.empty() && m.Directory.back() == '\\') m.Directory.pop_back();
            if (w.WithVersions) {
                uint64_t v = ProcessView::ImageFileVersion(base);
                if (v != 0) m.Version = vuzAzore::FileVersionToStr(v);
            }
            w.Modules->push_back(m);
            return true;
        },
        &walk);
    // In address order.
    std::sort(modules.begin(), modules.end(),
              [](const TLoadedModule& a, const TLoadedModule& b) { return a.Base < b.Base; });
}

}  // namespace

std::vector<TLoadedModule> EnumLoadedModules(bool withVersions) {
    std::vector<TLoadedModule> modules;
    System::TryExcept([&] { WalkLoaderList(withVersions, modules); }, [](System::TObject*) { NoteSwallowedFault(npModuleList); });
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
