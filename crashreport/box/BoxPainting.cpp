// The owner-drawn buttons of the exception box: faces with a shifted colour,
// the 16 x 16 glyphs blended over the face, engraved captions of disabled
// buttons, the countdown line, the fades of a focus change and the blinks of
// a press. Every paint is composed in MemDC (GlyphBitmap) and copied to the
// button with one BitBlt. The arithmetic is ButtonPainting's.
#include <string.h>

#include <string>

#include "box/BoxResources.h"
#include "box/ButtonPainting.h"
#include "box/ExceptionBox.h"
#include "process/CrashHelpers.h"
#include "settings/CrashReportSettings.h"
#include "support/vuzAzore.h"

// ---- Painting -----------------------------------------------------------------

namespace {

bool ManyColours(HDC dc) { return GetDeviceCaps(dc, BITSPIXEL) >= 15; }

void VerticalLine(HDC dc, int x, int bottom, COLORREF colour) {
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    if (!pen) return;
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x, 0, nullptr);
    LineTo(dc, x, bottom);
    SelectObject(dc, old);
    DeleteObject(pen);
}

constexpr DWORD GlyphResourceSize = sizeof(BITMAPINFOHEADER) + 16 * 16 * 4;
static_assert(GlyphResourceSize == 1064, "a glyph is a 40-byte header and 256 pixels");

}  // namespace

int TExceptionBox::GetButtonWidth(const std::string& caption, int extra) {
    if (caption.empty()) return 0;
    SIZE size = {};
    GetTextExtentPoint32A(MemDC, caption.data(), (int)caption.size(), &size);
    return size.cx + extra;
}

bool TExceptionBox::DrawGlyph(HMODULE module, HWND button, COLORREF face) {
    // The glyphs of the crash reporter's module and the executable were
    // loaded at installation (BoxResources.h): no loader call here. Another
    // module's (a test's) is loaded now.
    const int action = (int)GetWindowLongA(button, GWL_USERDATA);
    static TBoxGlyph other;
    const TBoxGlyph* loaded = IsBoxResourceModule(module) ? BoxGlyph(module, action)
                              : LoadBoxGlyph(module, action, other) ? &other : nullptr;
    if (!loaded) return false;
    if (loaded->Icon) {
        DrawIconEx(MemDC, 3, 3, loaded->Icon, 0, 0, 0, nullptr, DI_NORMAL);
        if (loaded == &other) DestroyIcon(other.Icon);
        return true;
    }
    const uint8_t* data = loaded->Bitmap;
    struct {
        BITMAPINFOHEADER Header;
        uint32_t Pixels[256];
    } glyphData;
    static_assert(sizeof glyphData == sizeof loaded->Bitmap, "a glyph's resource");
    memcpy(&glyphData, data, GlyphResourceSize);
    // The pixels are copied into a DIB section made from this header: one
    // that promises another size would take more or less than 1024 bytes.
    const BITMAPINFOHEADER& h = glyphData.Header;
    if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biWidth != 16 || (h.biHeight != 16 && h.biHeight != -16) ||
        h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != BI_RGB)
        return false;
    for (uint32_t& p : glyphData.Pixels) p = BlendGlyphPixel(p, face);

    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return false;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, (const BITMAPINFO*)&glyphData.Header, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) {
        if (dib) DeleteObject(dib);
        DeleteDC(dc);
        return false;
    }
    GdiFlush();
    memcpy(bits, glyphData.Pixels, sizeof glyphData.Pixels);
    GdiFlush();
    HGDIOBJ old = SelectObject(dc, dib);
    BitBlt(MemDC, 3, 3, 16, 16, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old);
    DeleteObject(dib);
    DeleteDC(dc);
    return true;
}

void TExceptionBox::PaintButton(COLORREF text, COLORREF face, const RECT* rect, int countdownPos, HDC target,
                                HWND button, uint32_t shift) {
    bool enabled = IsWindowEnabled(button) != FALSE;
    if (shift != 0 && ManyColours(MemDC)) face = ShiftedFace(face, shift, enabled);

    RECT r;
    if (rect) r = *rect;
    else GetClientRect(button, &r);
    HBRUSH brush = CreateSolidBrush(face);
    if (brush) {
        FillRect(MemDC, &r, brush);
        DeleteObject(brush);
    }

    if (button == AutoButton && CountdownStart != 0) {
        int pos = countdownPos;
        if (pos == -1) pos = CountdownPosition(vuzAzore::TickDif(CountdownStart), r.right, CrashReportSettings.autoButtonSeconds);
        // No line without a count of seconds (the position divides by it).
        if (pos != -1) {
            CountdownPos = pos;
            COLORREF btnFace = GetSysColor(COLOR_BTNFACE);
            VerticalLine(MemDC, pos, r.bottom, btnFace);
            if (ManyColours(MemDC))
                for (int i = 0; i < 4; ++i) {
                    COLORREF c = CountdownBarColor(btnFace, face, i);
                    VerticalLine(MemDC, pos + i, r.bottom, c);
                    VerticalLine(MemDC, pos - i, r.bottom, c);
                }
        }
    }

    if (!DrawGlyph(CrashReporterModule(), button, face)) DrawGlyph(ExecutableModule(), button, face);

    // A caption may hold all 30 characters of its setting.
    char caption[31];
    int length = GetWindowTextA(button, caption, sizeof caption);
    if (length < 0) length = 0;
    std::string captionText(caption, length);
    int tw = GetButtonWidth(captionText, 0);
    int x = CaptionLeft(r.right - r.left, tw);
    if (!enabled) {
        SetTextColor(MemDC, 0xFFFFFF);
        TextOutA(MemDC, x + 28, 5, captionText.data(), length);
        SetTextColor(MemDC, GetSysColor(COLOR_3DDKSHADOW));
        TextOutA(MemDC, x + 27, 4, captionText.data(), length);
    } else {
        SetTextColor(MemDC, text);
        TextOutA(MemDC, x + 27, 4, captionText.data(), length);
    }

    BitBlt(target, 0, 0, r.right - r.left, r.bottom - r.top, MemDC, 0, 0, SRCCOPY);
}

void TExceptionBox::AnimateButton(TButtonLook a, TButtonLook b, HWND button, HDC dc) {
    RECT r;
    GetClientRect(button, &r);
    if (ManyColours(MemDC)) {
        if (a.Shift != 0) a.Face = ShiftColor(a.Face, a.Shift);
        else b.Face = ShiftColor(b.Face, b.Shift);
    }
    // The fade gives way to waiting messages: its frames are painted from
    // inside a focus change, and a box whose activation goes back and forth
    // (other threads showing and destroying windows) would otherwise spend
    // every moment in fades while the click on "Continuar" waited behind the
    // messages that other threads send. Then only the last frame is painted.
    const UINT waiting = QS_SENDMESSAGE | QS_POSTMESSAGE | QS_KEY | QS_MOUSEBUTTON;
    for (int n = 7; n >= 0; --n) {
        if (n != 7) {
            if (n > 0 && HIWORD(GetQueueStatus(waiting))) n = 0;
            else Sleep(10);
        }
        PaintButton(FadeColor(a.Text, b.Text, n), FadeColor(a.Face, b.Face, n), &r, -1, dc, button, 0);
    }
    LastAnimationTick = GetTickCount();
}

void TExceptionBox::DrawItem(const DRAWITEMSTRUCT* item) {
    if (item->hwndItem == IconControl && IconControl) {
        DrawIcon(item->hDC, 0, 0, BigIcon);
        return;
    }
    if (item->itemAction & ODA_FOCUS) {
        // A focus change stops the countdown for good.
        StopCountdown();
        if (item->itemState & ODS_FOCUS) AnimateButton(NormalLook(), FocusedLook(), item->hwndItem, item->hDC);
        else AnimateButton(FocusedLook(), NormalLook(), item->hwndItem, item->hDC);
        return;
    }
    TButtonLook look = (item->itemState & ODS_FOCUS) ? FocusedLook() : NormalLook();
    RECT r;
    GetClientRect(item->hwndItem, &r);
    PaintButton(look.Text, look.Face, &r, -1, item->hDC, item->hwndItem, look.Shift);
}

void TExceptionBox::PressAnimation(HWND button) {
    HDC dc = GetDC(button);
    if (!dc) return;
    if (button == MailButton || button == SaveButton || button == PrintButton) {
        SetCursor(BoxWaitCursor());
        TButtonLook normal = NormalLook(), focused = FocusedLook();
        for (int i = 0; i < 4; ++i) {
            PaintButton(normal.Text, normal.Face, nullptr, -1, dc, button, normal.Shift);
            Sleep(50);
            PaintButton(focused.Text, focused.Face, nullptr, -1, dc, button, focused.Shift);
            Sleep(50);
        }
    } else if (button == ContinueButton || button == RestartButton || button == CloseButton) {
        if (vuzAzore::TickDif(LastAnimationTick) > 200) {
            AnimateButton(FocusedLook(), NormalLook(), button, dc);
            Sleep(10);
            AnimateButton(NormalLook(), FocusedLook(), button, dc);
        }
    } else if (button == ShowButton) {
        AnimateButton(FocusedLook(), BlankLook(), button, dc);
    }
    ReleaseDC(button, dc);
}
