// Fonts and icons.
#include "Graphics.h"

// Turns a font's stored fields into a GDI font on demand, and loads an icon in two sizes from a
// module's resources. The font handle is a cache: Graphics_TFont_Handle fills it at first use, and
// Graphics_TFont_SetProperty drops it through Graphics_TFont_Changed once a value is accepted.
// Code that changes the fields directly must call Graphics_TFont_Changed itself, or the old font
// stays in use.
ORQ_IMPLEMENT_CLASS(Graphics::TFont, Graphics_TFont);
ORQ_IMPLEMENT_CLASS(Graphics::TIcon, Graphics_TIcon);

using Classes::TPropValue;

extern "C" {
HFONT Graphics_TFont_Handle(Graphics::TFont* f) {
    if (!f->HandleValue) {
        LOGFONTA lf = {};
        lf.lfHeight = f->Height;
        lf.lfWeight = (f->Style & Graphics::fsBold) ? FW_BOLD : FW_NORMAL;
        lf.lfItalic = (f->Style & Graphics::fsItalic) != 0;
        lf.lfUnderline = (f->Style & Graphics::fsUnderline) != 0;
        lf.lfStrikeOut = (f->Style & Graphics::fsStrikeOut) != 0;
        lf.lfCharSet = (BYTE)f->Charset;
        // A longer face name is cut to LF_FACESIZE - 1 characters, so the terminator always fits.
        lstrcpynA(lf.lfFaceName, f->Name.c_str(), LF_FACESIZE);
        f->HandleValue = CreateFontIndirectA(&lf);
    }
    return f->HandleValue;
}

void Graphics_TFont_Changed(Graphics::TFont* f) {
    if (f->HandleValue) DeleteObject(f->HandleValue);
    f->HandleValue = nullptr;
}

// Returns false for an unknown name and leaves the font as it was. Size is in points and becomes a
// negative Height, rounded at 96 dpi: 8 gives -(768 + 36) / 72 = -11.
bool Graphics_TFont_SetProperty(Graphics::TFont* f, const std::string& sub, TPropValue& v) {
    if (Classes::SameName(sub, "Name")) f->Name = v.AsString();
    else if (Classes::SameName(sub, "Height")) f->Height = v.AsInteger();
    else if (Classes::SameName(sub, "Size")) f->Height = -(v.AsInteger() * 96 + 36) / 72;
    else if (Classes::SameName(sub, "Charset")) {
        if (v.Kind == Classes::vkInteger) f->Charset = v.Int;
        else {
            static const char* const names[] = {"ANSI_CHARSET", "DEFAULT_CHARSET"};
            f->Charset = v.AsEnum(names, 2) == 0 ? ANSI_CHARSET : DEFAULT_CHARSET;
        }
    } else if (Classes::SameName(sub, "Color")) {
        if (v.Kind == Classes::vkInteger) f->Color = v.Int;
        else {
            static const char* const names[] = {"clWindowText", "clBlack", "clWhite", "clRed", "clBlue", "clNavy"};
            // Same order as names. Values are 0x00BBGGRR, so red is 0x0000FF; the high bit marks a
            // system colour index.
            static const int colors[] = {(int)(0x80000000u | COLOR_WINDOWTEXT), 0, 0xFFFFFF, 0x0000FF, 0xFF0000, 0x800000};
            f->Color = colors[v.AsEnum(names, 6)];
        }
    } else if (Classes::SameName(sub, "Style")) {
        if (v.Kind != Classes::vkSet) v.Fail("property " + v.Name + ": a set expected");
        static const char* const names[] = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};
        int style = 0;
        for (const std::string& item : v.Items) {
            int bit = -1;
            for (int i = 0; i < 4; ++i) if (Classes::SameName(item, names[i])) bit = i;
            if (bit < 0) v.Fail("property " + v.Name + ": '" + item + "' is not a font style");
            // Bit i belongs to names[i] and must match the fs constants: fsBold with fsUnderline
            // gives 1 | 4 = 5.
            style |= 1 << bit;
        }
        f->Style = style;
    } else
        return false;
    Graphics_TFont_Changed(f);
    return true;
}

bool Graphics_TIcon_LoadFromResource(Graphics::TIcon* icon, HMODULE module, const std::string& name) {
    HICON big = (HICON)LoadImageA(module, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                  GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR);
    if (!big) return false;
    HICON small = (HICON)LoadImageA(module, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
    // The old icons go only after the big one has loaded, so a failed load changes nothing. The
    // small one may be null.
    if (icon->Handle) DestroyIcon(icon->Handle);
    if (icon->SmallHandle) DestroyIcon(icon->SmallHandle);
    icon->Handle = big;
    icon->SmallHandle = small;
    icon->ResourceName = name;
    return true;
}
}
