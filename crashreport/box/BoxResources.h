// What the exception box loads from resources, loaded once before it is
// needed: at installation, never while a report is handled. Loading a
// resource (a cursor, an icon, a glyph) takes the loader's lock, which a
// thread loading libraries may keep for long.
#pragma once
#include <windows.h>
#include <stdint.h>

// The module that holds the crash reporter (its glyphs, its window class).
HMODULE CrashReporterModule();

// Loads the cursors, the big icon and every glyph of both modules that may
// carry them (the crash reporter's and the executable's). Idempotent; never
// raises. Installation calls it.
void PrepareBoxResources();

// The system's arrow and hourglass cursors (shared handles).
HCURSOR BoxArrowCursor();
HCURSOR BoxWaitCursor();
// The module's "meiBigIcon", or nil.
HICON BoxBigIcon(HMODULE module);

// The glyph of an action in a module: an icon (kept: never destroyed by the
// caller) or the 1064 bytes of a 16 x 16 bitmap resource (header and pixels).
struct TBoxGlyph {
    HICON Icon;
    bool HasBitmap;
    uint8_t Bitmap[1064];
};
// Nil when the module has no glyph for the action; for the two prepared
// modules only.
const TBoxGlyph* BoxGlyph(HMODULE module, int action);
// Whether the module is one of the two prepared at installation.
bool IsBoxResourceModule(HMODULE module);
// Loads the glyph of an action from any module (the loader's lock: not on
// the crash path); false when it has none. The caller destroys g.Icon.
bool LoadBoxGlyph(HMODULE module, int action, TBoxGlyph& g);
