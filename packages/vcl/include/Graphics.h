// Graphics of package _vcl.bpl: fonts and icons as the controls use them.
#pragma once
#include "Components.h"

namespace Graphics {
struct TFont;
struct TIcon;
}
ORQ_CLASS_VAR(VCL_DATA, Graphics_TFont);
ORQ_CLASS_VAR(VCL_DATA, Graphics_TIcon);

extern "C" {
// The font's GDI object, made on first use and remade after a change; the
// font owns it. Nil when the system refuses the font.
VCL_API HFONT Graphics_TFont_Handle(Graphics::TFont* self);
// Releases the GDI object (the next Handle makes a new one).
VCL_API void Graphics_TFont_Changed(Graphics::TFont* self);
// Streamed sub-properties "Name", "Height", "Size", "Color", "Style",
// "Charset" (v.Name without the "Font." prefix is passed in sub); false when
// sub is none of them. Raises EReadError for a value of the wrong kind.
VCL_API bool Graphics_TFont_SetProperty(Graphics::TFont* self, const std::string& sub, Classes::TPropValue& v);
// Loads the icon resource name (group icon) of module; false when missing.
VCL_API bool Graphics_TIcon_LoadFromResource(Graphics::TIcon* self, HMODULE module, const std::string& name);
}

namespace Graphics {

enum TFontStyle { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

struct TFont : System::TObject {
    ORQ_CLASS(TFont, System::TObject, Graphics_TFont);
    std::string Name = "MS Sans Serif";
    int Height = -11;            // negative: character height in pixels (Size 8 at 96 dpi)
    int Color = 0;               // COLORREF, or a system colour as 0x80000000 | COLOR_xxx
    int Style = 0;               // TFontStyle bits
    int Charset = DEFAULT_CHARSET;
    HFONT HandleValue = nullptr;
    ~TFont() { Graphics_TFont_Changed(this); }
    HFONT Handle() { return Graphics_TFont_Handle(this); }
    int Size() const { return -Height * 72 / 96; }
};

struct TIcon : System::TObject {
    ORQ_CLASS(TIcon, System::TObject, Graphics_TIcon);
    HICON Handle = nullptr;      // owned
    HICON SmallHandle = nullptr; // owned
    std::string ResourceName;    // where it came from
    ~TIcon() {
        if (Handle) DestroyIcon(Handle);
        if (SmallHandle) DestroyIcon(SmallHandle);
    }
    bool Empty() const { return Handle == nullptr; }
};

}  // namespace Graphics
