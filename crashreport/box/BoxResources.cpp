/*
 * Loads the box's cursors, big icons and glyphs once and answers later requests from static
 * tables. PrepareBoxResources runs Prepare under a one-time guard, which fills one entry per
 * module. The cursor, icon and glyph lookups call it first, so they find the tables filled in any
 * order of calls; but whichever call comes first does the loading, which is why installation must
 * make it.
 */
#include "box/BoxResources.h"

#include <string.h>
#include <string>

#include "process/CrashHelpers.h"
#include "settings/CrashReportSettings.h"

namespace {

const int kActions = 8;  // the action numbers 0 .. 7

struct TModuleResources {
    HMODULE Module;
    HICON BigIcon;
    TBoxGlyph Glyphs[kActions];
    bool Found[kActions];
};
TModuleResources modules[2];  // the crash reporter's module, the executable
HCURSOR arrow, hourglass;
INIT_ONCE once = INIT_ONCE_STATIC_INIT;

void LoadModuleResources(TModuleResources& m, HMODULE module) {
    m.Module = module;
    m.BigIcon = LoadIconA(module, "meiBigIcon");
    for (int action = 0; action < kActions; ++action) m.Found[action] = LoadBoxGlyph(module, action, m.Glyphs[action]);
}

BOOL CALLBACK Prepare(INIT_ONCE*, void*, void**) {
    arrow = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    hourglass = LoadCursorA(nullptr, (LPCSTR)IDC_WAIT);
    LoadModuleResources(modules[0], CrashReporterModule());
    HMODULE exe = ExecutableModule();
    // When both are the same module the second entry stays zeroed, and Of skips it by its null
    // Module.
    if (exe != CrashReporterModule()) LoadModuleResources(modules[1], exe);
    // Success is reported even if a resource was not found: the guard then counts as done, and
    // missing ones stay nil without another try.
    return TRUE;
}

const TModuleResources* Of(HMODULE module) {
    PrepareBoxResources();
    for (const TModuleResources& m : modules)
        if (m.Module && m.Module == module) return &m;
    return nullptr;
}

}  // namespace

// The linker's symbol for the base of the module being linked. Asking the
// loader instead (GetModuleHandleEx) would take the loader lock, which a
// thread suspended for the report may hold.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE CrashReporterModule() { return (HMODULE)&__ImageBase; }

bool LoadBoxGlyph(HMODULE module, int action, TBoxGlyph& g) {
    g.Icon = nullptr;
    g.HasBitmap = false;
    const char* glyph = CrashActionName(action);
    if (!glyph) return false;
    std::string name = std::string("mei") + glyph;
    g.Icon = (HICON)LoadImageA(module, name.c_str(), IMAGE_ICON, 16, 16, 0);
    if (g.Icon) return true;
    HRSRC res = FindResourceA(module, name.c_str(), (LPCSTR)RT_BITMAP);
    // Only a resource of exactly 1064 bytes is accepted, since the copy below reads that many.
    HGLOBAL loaded = res && SizeofResource(module, res) == sizeof g.Bitmap ? LoadResource(module, res) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return false;
    memcpy(g.Bitmap, data, sizeof g.Bitmap);
    g.HasBitmap = true;
    return true;
}

bool IsBoxResourceModule(HMODULE module) { return Of(module) != nullptr; }

void PrepareBoxResources() { InitOnceExecuteOnce(&once, Prepare, nullptr, nullptr); }

HCURSOR BoxArrowCursor() {
    PrepareBoxResources();
    return arrow;
}

HCURSOR BoxWaitCursor() {
    PrepareBoxResources();
    return hourglass;
}

HICON BoxBigIcon(HMODULE module) {
    const TModuleResources* m = Of(module);
    return m ? m->BigIcon : nullptr;
}

// The action's range is checked before it indexes Found. The pointer leads into the static table,
// so the caller must not free it.
const TBoxGlyph* BoxGlyph(HMODULE module, int action) {
    const TModuleResources* m = Of(module);
    return m && action >= 0 && action < kActions && m->Found[action] ? &m->Glyphs[action] : nullptr;
}
