// The arithmetic of the exception box's owner-drawn buttons: the looks, the
// shifted faces, the glyphs' blend, the countdown's position and bar, the
// fades and the caption's place (the box's painting, BoxPainting.cpp, applies
// them).
#include "box/ButtonPainting.h"

TButtonLook NormalLook() { return {0, GetSysColor(COLOR_BTNFACE), 0x101010}; }
TButtonLook FocusedLook() { return {0xFFFFFF, GetSysColor(COLOR_3DDKSHADOW), 0}; }
// Text and face are the same colour, so a fade to this look makes the caption disappear into the
// button.
TButtonLook BlankLook() { return {GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE), 0}; }

// With shift 0x101010 a face of 0xC0C0C0 gives 208 per channel and is lightened; 0xF8F8F8 would
// give 264 in all three channels and is darkened.
bool ShiftLightens(COLORREF colour, uint32_t shift) {
    int over = 0;
    for (int bit = 0; bit < 24; bit += 8)
        if (((colour >> bit) & 0xFF) + ((shift >> bit) & 0xFF) > 255) ++over;
    return over <= 1;
}

COLORREF ApplyShift(COLORREF colour, uint32_t amount, bool lighten) {
    COLORREF r = 0;
    for (int bit = 0; bit < 24; bit += 8) {
        int c = (colour >> bit) & 0xFF, d = (amount >> bit) & 0xFF;
        // Clamping each channel keeps a carry or borrow from spilling into its neighbour.
        int v = lighten ? (c + d > 255 ? 255 : c + d) : (c - d < 0 ? 0 : c - d);
        r |= (COLORREF)v << bit;
    }
    return r;
}

COLORREF ShiftColor(COLORREF colour, uint32_t shift) { return ApplyShift(colour, shift, ShiftLightens(colour, shift)); }

COLORREF ShiftedFace(COLORREF face, uint32_t shift, bool enabled) {
    if (shift == 0) return face;
    // The direction comes from the full shift even for a disabled button, so both states move the
    // same way. For 0xF4F4F4 and 0x101010, 244 + 16 exceeds 255 and the face darkens: to 228
    // enabled, to 236 disabled. Judged by the half shift, 244 + 8 would fit and the disabled face
    // would lighten instead.
    return ApplyShift(face, enabled ? shift : shift >> 1, ShiftLightens(face, shift));
}

uint32_t BlendGlyphPixel(uint32_t pixel, COLORREF face) {
    // The face in the pixel's layout: red and blue exchanged.
    uint32_t f = ((face & 0xFF) << 16) | (face & 0xFF00) | ((face >> 16) & 0xFF);
    uint32_t a = (pixel >> 24) + 1;
    // Red and blue share one multiplication: 16 bits lie between their starts, and as the weights
    // sum to 256 the total is at most 0xFF00FF00, which fits 32 bits. Alpha 255 gives a = 256 and
    // exactly the pixel's colour.
    uint32_t rb = (((256 - a) * (f & 0xFF00FF) + a * (pixel & 0xFF00FF)) >> 8) & 0xFF00FF;
    uint32_t g = (((256 - a) * (f & 0xFF00) + a * (pixel & 0xFF00)) >> 8) & 0xFF00;
    return rb | g;
}

int CountdownPosition(uint32_t elapsed, int width, int seconds) {
    if (seconds <= 0) return -1;
    uint32_t s = (uint32_t)seconds;
    // The s * 500 term is half the divisor and rounds to the nearest pixel: 2500 ms of 10 s on a
    // width of 100 gives (250000 + 5000) / 10000 = 25.
    return (int)((elapsed * (uint32_t)width + s * 500u) / (s * 1000u));
}

COLORREF FadeColor(COLORREF a, COLORREF b, int n) {
    uint32_t m = (uint32_t)n, k = 8u - m;
    // Red and blue are again computed together. The division leaves red's or blue's remainder in
    // the gap between the two channels, where the mask removes it.
    uint32_t rb = ((m * (a & 0xFF00FF) + k * (b & 0xFF00FF)) / 8) & 0xFF00FF;
    uint32_t g = ((m * (a & 0xFF00) + k * (b & 0xFF00)) / 8) & 0xFF00;
    return rb | g;
}

COLORREF CountdownBarColor(COLORREF btnFace, COLORREF face, int i) {
    COLORREF r = 0;
    for (int bit = 0; bit < 24; bit += 8) {
        uint32_t v = ((4 - i) * ((btnFace >> bit) & 0xFF) + i * ((face >> bit) & 0xFF)) / 4;
        r |= v << bit;
    }
    return r;
}

// A width of 100 and a text of 40 give 12, and PaintButton then draws the text at 12 + 27 = 39. A
// text too long for the button gives a negative result.
int CaptionLeft(int width, int textWidth) { return (width - textWidth - 35) / 2; }
