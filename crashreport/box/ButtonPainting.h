// The arithmetic of the exception box's button painting: colour shifts,
// glyph blending, the countdown position and the fades. Pure functions of
// their arguments; the box's painting routines (ExceptionBox.h) apply them.
// Colours are COLORREF values (0x00BBGGRR), glyph pixels 0xAARRGGBB (the
// bytes blue, green, red, alpha in memory).
#pragma once
#include <windows.h>
#include <stdint.h>

// A look: text colour, face colour and the shift applied to the face.
struct TButtonLook {
    COLORREF Text;
    COLORREF Face;
    uint32_t Shift;
};
// normal: black on COLOR_BTNFACE, shift 0x101010; focused: white on
// COLOR_3DDKSHADOW; blank: COLOR_BTNFACE on COLOR_BTNFACE.
TButtonLook NormalLook();
TButtonLook FocusedLook();
TButtonLook BlankLook();

// True when colour + shift stays within 255 in at least two of the three
// channels: the face is then lightened, else darkened.
bool ShiftLightens(COLORREF colour, uint32_t shift);
// Each channel plus amount (capped at 255) when lighten, else minus amount
// (floored at 0).
COLORREF ApplyShift(COLORREF colour, uint32_t amount, bool lighten);
// ApplyShift in the direction ShiftLightens chooses, with the full shift.
COLORREF ShiftColor(COLORREF colour, uint32_t shift);
// The face a button is painted with: the direction chosen with the full
// shift, the full shift applied to an enabled button and half of it
// (shift >> 1) to a disabled one. The face unchanged for shift 0.
COLORREF ShiftedFace(COLORREF face, uint32_t shift, bool enabled);

// One glyph pixel over the face: a = alpha + 1 (1 .. 256), each channel
// ((256 - a) * face + a * pixel) >> 8; the alpha byte of the result is 0.
uint32_t BlendGlyphPixel(uint32_t pixel, COLORREF face);

// The x of the countdown line after elapsed ms of seconds on a button width
// pixels wide: (elapsed * width + seconds * 500) div (seconds * 1000) in
// unsigned 32 bits. -1 when seconds is 0 or less (no countdown).
int CountdownPosition(uint32_t elapsed, int width, int seconds);
// Step n of a fade from a (n = 8) to b (n = 0): (n * a + (8 - n) * b) / 8
// per channel.
COLORREF FadeColor(COLORREF a, COLORREF b, int n);
// Line i (0 .. 3) of the countdown bar on either side of its centre:
// ((4 - i) * btnFace + i * face) / 4 per channel.
COLORREF CountdownBarColor(COLORREF btnFace, COLORREF face, int i);
// Left edge of a caption tw wide on a button width wide, before the glyph's
// 27 pixels: (width - tw - 35) div 2, rounded toward zero.
int CaptionLeft(int width, int textWidth);
