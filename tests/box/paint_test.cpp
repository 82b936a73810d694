// The exception box's button painting: the arithmetic in tables, and real
// paints of a real box's buttons into a 32-bit bitmap read back pixel by
// pixel (faces, the disabled face, the countdown line, glyphs, captions).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "box/ButtonPainting.h"
#include "box/ExceptionBox.h"
#include "settings/CrashReportSettings.h"

// Tests how the exception box paints its buttons, first as pure colour and position arithmetic,
// then on a real window. The painting tests open a TExceptionBox, let it paint into a Target
// bitmap of the button's size and compare single pixels with the values the arithmetic functions
// give. The settings record, the button's enabled state and the box's countdown fields steer what
// is painted, so the tests change these between paints. Colours are COLORREFs with red in the low
// byte, while the bitmap and glyph pixels have blue there.
TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

// ---- Arithmetic -----------------------------------------------------------------

TEST(PaintArithmetic, ShiftColorLightensUnlessTwoChannelsOverflow) {
    // Shifts each channel separately. In 0xF5D0D4 only one channel passes 0xFF (0xF5 + 0x10 =
    // 0x105) and is capped; in 0xF5F5D4 two do, so the shift is subtracted from all three, giving
    // 0xE5E5C4.
    struct Case { const char* label; COLORREF colour; uint32_t shift; COLORREF want; };
    const Case cases[] = {
        {"button face lightened", 0xC8D0D4, 0x101010, 0xD8E0E4},
        {"one channel capped", 0xF5D0D4, 0x101010, 0xFFE0E4},
        {"two channels over: darkened", 0xF5F5D4, 0x101010, 0xE5E5C4},
        {"white darkened", 0xFFFFFF, 0x101010, 0xEFEFEF},
        {"darkening floors at 0", 0xFFFF08, 0x101010, 0xEFEF00},
        {"black lightened", 0x000000, 0x101010, 0x101010},
        {"shift 0", 0x123456, 0, 0x123456},
        {"half shift", 0xC8D0D4, 0x080808, 0xD0D8DC},
    };
    for (const Case& c : cases) EXPECT_EQ(ShiftColor(c.colour, c.shift), c.want) << c.label;
}

TEST(PaintArithmetic, DisabledFaceTakesHalfTheShiftInTheFullShiftsDirection) {
    struct Case { const char* label; COLORREF face; bool enabled; COLORREF want; };
    // The direction is decided with the full shift, the amount is halved afterwards. For 0xF4F4C0
    // disabled: 0xF4 + 0x10 passes 0xFF twice, so 0x08 is subtracted, giving 0xEC, 0xEC and 0xB8.
    const Case cases[] = {
        {"enabled", 0xC8D0D4, true, 0xD8E0E4},
        {"disabled", 0xC8D0D4, false, 0xD0D8DC},
        // 0xF4 + 0x10 overflows in two channels, + 0x08 would not: still darkened.
        {"disabled near white", 0xF4F4C0, false, 0xECECB8},
        {"enabled near white", 0xF4F4C0, true, 0xE4E4B0},
    };
    for (const Case& c : cases) EXPECT_EQ(ShiftedFace(c.face, 0x101010, c.enabled), c.want) << c.label;
    EXPECT_EQ(ShiftedFace(0xC8D0D4, 0, false), 0xC8D0D4u);
}

// The weight of the pixel is alpha + 1 out of 256, so alpha 0xFF replaces the face fully and alpha
// 0 still leaves a trace. The result is in bitmap order, red in the high byte, although the face
// comes in as a COLORREF. Half blue: red (128 * 0x80) >> 8 = 0x40, green 0x20, blue (128 * 0x20 +
// 128 * 0xFF) >> 8 = 0x8F, together 0x40208F.
TEST(PaintArithmetic, GlyphPixelBlend) {
    const COLORREF face = 0x204080;  // r 0x80, g 0x40, b 0x20
    struct Case { const char* label; uint32_t pixel; uint32_t want; };
    const Case cases[] = {
        {"opaque taken unchanged", 0xFF112233, 0x112233},
        // a = 1: 255/256 of the face, 1/256 of the pixel.
        {"transparent keeps 1/256 of the pixel", 0x00FFFFFF, ((255 * 0x80 + 255) >> 8) << 16 | ((255 * 0x40 + 255) >> 8) << 8 | ((255 * 0x20 + 255) >> 8)},
        {"transparent black", 0x00000000, ((255 * 0x80) >> 8) << 16 | ((255 * 0x40) >> 8) << 8 | ((255 * 0x20) >> 8)},
        {"half", 0x7F0000FF, ((128 * 0x80) >> 8) << 16 | ((128 * 0x40) >> 8) << 8 | ((128 * 0x20 + 128 * 0xFF) >> 8)},
    };
    for (const Case& c : cases) EXPECT_EQ(BlendGlyphPixel(c.pixel, face), c.want) << c.label;
}

TEST(PaintArithmetic, CountdownPosition) {
    // The expected values follow (elapsed * width + seconds * 500) / (seconds * 1000), the added
    // half giving the rounding. The result is not limited to the width: 61000 ms of 60 s on 200
    // pixels gives 203. Zero or negative seconds give -1, which also avoids a division by zero.
    struct Case { const char* label; uint32_t elapsed; int width; int seconds; int want; };
    const Case cases[] = {
        {"start", 0, 200, 60, 0},
        {"rounded to nearest", 150, 200, 60, 1},        // (30000 + 30000) / 60000
        {"half way", 30000, 200, 60, 100},
        {"end", 60000, 200, 60, 200},
        {"past the end", 61000, 200, 60, 203},
        {"one second", 1000, 120, 1, 120},
        {"no seconds: no countdown", 5000, 200, 0, -1},
        {"negative seconds", 5000, 200, -3, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CountdownPosition(c.elapsed, c.width, c.seconds), c.want) << c.label;
}

TEST(PaintArithmetic, FadeStepsAndCountdownBar) {
    // The step is the share of the first colour in eighths: 8 gives the first colour, 0 the
    // second, and 4 of 8 turns 0xFF into 0x7F because fractions are dropped.
    EXPECT_EQ(FadeColor(0xFFFFFF, 0x000000, 8), 0xFFFFFFu);
    EXPECT_EQ(FadeColor(0xFFFFFF, 0x404040, 0), 0x404040u);
    EXPECT_EQ(FadeColor(0xFF0000, 0x0000FF, 4), 0x7F007Fu);
    EXPECT_EQ(FadeColor(0x00FF00, 0x000000, 7), 0x00DF00u);  // 7 * 255 / 8
    // Here the step is a distance in quarters from the first colour to the second: 0xC0 - 0x80 * 2
    // / 4 = 0x80, and with 3 it is 0x60.
    EXPECT_EQ(CountdownBarColor(0xC0C0C0, 0x404040, 0), 0xC0C0C0u);
    EXPECT_EQ(CountdownBarColor(0xC0C0C0, 0x404040, 2), 0x808080u);
    EXPECT_EQ(CountdownBarColor(0xC0C0C0, 0x404040, 3), 0x606060u);
    // Both values fit (width - text width - 35) / 2: 65 / 2 = 32 and -75 / 2 = -37. An arithmetic
    // shift instead of the division would give -38 for the second.
    EXPECT_EQ(CaptionLeft(200, 100), 32);
    EXPECT_EQ(CaptionLeft(40, 80), -37);  // -75 / 2 rounds toward zero
}

// ---- Real paints ----------------------------------------------------------------

COLORREF ToColorRef(uint32_t pixel) { return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF); }

// A 32-bit top-down bitmap the size of a button, selected into a DC.
struct Target {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t* bits = nullptr;
    int w = 0, h = 0;
    Target(int width, int height) : w(width), h(height) {
        dc = CreateCompatibleDC(nullptr);
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        // A negative height puts row 0 at the top, so a pixel lies at y * w + x. With 32 bits per
        // pixel the rows need no padding, which that index also relies on.
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, (void**)&bits, nullptr, 0);
        old = SelectObject(dc, bitmap);
        // A filler colour that the tests do not expect anywhere, so that a pixel left unpainted
        // fails its comparison.
        for (int i = 0; i < w * h; ++i) bits[i] = 0x00ABCDEF;
    }
    ~Target() {
        // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
        // first.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    COLORREF At(int x, int y) {
        // GDI may batch drawing calls. Without the flush, reading the bitmap's memory directly
        // could return pixels from before the last paint.
        GdiFlush();
        return ToColorRef(bits[y * w + x]);
    }
    std::vector<uint32_t> All() {
        GdiFlush();
        return std::vector<uint32_t>(bits, bits + w * h);
    }
};

class BoxPaint : public ::testing::Test {
protected:
    // The captions are set before the box is built, because the tests need the mail and print
    // buttons to exist. The client rectangle starts at 0, 0, so its right and bottom serve as
    // width and height of the Target.
    void SetUp() override {
        CrashReportSettings = DefaultCrashReportSettings();
        CrashReportSettings.mailCaption = "Enviar";
        CrashReportSettings.saveCaption = "Salvar";
        CrashReportSettings.printCaption = "Imprimir";
        box = new TExceptionBox(false, nullptr, nullptr, "relat\xf3rio\r\n", "", true);
        ASSERT_TRUE(box->Open());
        ASSERT_TRUE(box->ContinueButton && box->MailButton && box->PrintButton);
        GetClientRect(box->ContinueButton, &client);
    }
    void TearDown() override {
        if (box) {
            // TearDown also runs after a failed assertion in SetUp, when the window may not exist.
            // DestroyWindow sends messages while it works, so the box object is deleted after it.
            if (IsWindow(box->Window)) DestroyWindow(box->Window);
            delete box;
        }
    }
    TExceptionBox* box = nullptr;
    RECT client = {};
};

TEST_F(BoxPaint, FacesEnabledAndDisabled) {
    Target t(client.right, client.bottom);
    // The point 1, 1 lies outside the glyph square, which starts at 3, 3, and left of the caption,
    // so it shows the bare face. Passing -1 as the position leaves the countdown to PaintButton;
    // none is running here.
    box->PaintButton(0, 0xC8D0D4, nullptr, -1, t.dc, box->ContinueButton, 0x101010);
    EXPECT_EQ(t.At(1, 1), 0xD8E0E4u) << "enabled: the full shift";
    EXPECT_EQ(t.At(client.right - 2, client.bottom - 2), 0xD8E0E4u);
    box->PaintButton(0, 0xF4F4C0, nullptr, -1, t.dc, box->ContinueButton, 0x101010);
    EXPECT_EQ(t.At(1, 1), 0xE4E4B0u) << "near white: darkened";
    // PaintButton has no parameter for the disabled state; it takes it from the window, so the
    // test has to disable the real button.
    EnableWindow(box->ContinueButton, FALSE);
    box->PaintButton(0, 0xC8D0D4, nullptr, -1, t.dc, box->ContinueButton, 0x101010);
    EXPECT_EQ(t.At(1, 1), 0xD0D8DCu) << "disabled: half the shift";
    box->PaintButton(0, 0xC8D0D4, nullptr, -1, t.dc, box->ContinueButton, 0);
    EXPECT_EQ(t.At(1, 1), 0xC8D0D4u) << "no shift";
}

// The caption's pixels: those of the caption's colours in the caption's band.
int CountColour(Target& t, COLORREF c) {
    int n = 0;
    // Starting at column 22 leaves out the glyph, which covers columns 3 to 18. Only exact matches
    // count, so blended edge pixels of smoothed text are missed; the callers therefore ask for
    // more than 10 pixels, not for a fixed number.
    for (int y = 0; y < t.h; ++y)
        for (int x = 22; x < t.w; ++x) n += t.At(x, y) == c;
    return n;
}

TEST_F(BoxPaint, CaptionEngravedWhenDisabled) {
    Target t(client.right, client.bottom);
    // With a shift of 0 the face stays mid grey, so red or white pixels can come only from the
    // caption.
    const COLORREF face = 0x808080, text = 0x0000FF, dark = GetSysColor(COLOR_3DDKSHADOW);
    box->PaintButton(text, face, nullptr, -1, t.dc, box->ContinueButton, 0);
    EXPECT_GT(CountColour(t, text), 10) << "enabled: the caption in the text colour";
    EXPECT_EQ(CountColour(t, 0xFFFFFF), 0);
    EnableWindow(box->ContinueButton, FALSE);
    box->PaintButton(text, face, nullptr, -1, t.dc, box->ContinueButton, 0);
    EXPECT_EQ(CountColour(t, text), 0);
    EXPECT_GT(CountColour(t, 0xFFFFFF), 10) << "disabled: a white caption one pixel down and right";
    EXPECT_GT(CountColour(t, dark), 10) << "disabled: the dark caption above it";
}

// The caption's last character shows: the rightmost dark pixel lies where
// the whole caption ends (29 characters would end half a "W" short of it).
TEST(BoxPaintCaption, ThirtyCharacterCaptionIsPaintedWhole) {
    // Thirty characters fill the caption field completely, the capacity that the settings test
    // lists for it.
    const std::string caption = std::string("Fechar esta aplica\xe7\xe3o agora ") + "WW";
    ASSERT_EQ(caption.size(), 30u);
    CrashReportSettings = DefaultCrashReportSettings();
    CrashReportSettings.closeCaption.Assign(caption);
    TExceptionBox* box = new TExceptionBox(false, nullptr, nullptr, "r", "", true);
    ASSERT_TRUE(box->Open());
    HWND button = box->CloseButton;
    char back[64] = "";
    // Checks first that the window received the whole caption, so that a failure further down
    // points to the painting.
    GetWindowTextA(button, back, sizeof back);
    EXPECT_EQ(std::string(back), caption);
    RECT r;
    GetClientRect(button, &r);
    Target t(r.right, r.bottom);
    // Black on unshifted white lets the scan below look for pixels that are exactly 0.
    box->PaintButton(0x000000, 0xFFFFFF, nullptr, -1, t.dc, button, 0);
    int rightmost = -1;
    for (int y = 0; y < t.h; ++y)
        for (int x = 22; x < t.w; ++x)
            if (t.At(x, y) == 0) rightmost = rightmost > x ? rightmost : x;
    // The last character must be wider than 6 pixels for the test to tell anything. If it were
    // dropped and the rest centred, the end would move left by half its width: 12 pixels of width
    // move it by 6, outside the tolerance of 3.
    int tw = box->GetButtonWidth(caption, 0), tw29 = box->GetButtonWidth(caption.substr(0, 29), 0);
    // The text starts 27 pixels right of CaptionLeft. With a button of 200 and a text of 100
    // pixels it runs from 32 + 27 = 59 to 159.
    int end = CaptionLeft(r.right, tw) + 27 + tw;
    ASSERT_GT(tw - tw29, 6) << "a wide last character";
    EXPECT_LE(rightmost, end);
    EXPECT_GE(rightmost, end - 3) << "the text ends at " << rightmost << ", the whole caption at " << end;
    DestroyWindow(box->Window);
    delete box;
}

TEST_F(BoxPaint, CountdownLineAndBar) {
    Target t(client.right, client.bottom);
    const COLORREF face = 0x404040, btnFace = GetSysColor(COLOR_BTNFACE);
    // The line needs both fields: the button painted must be AutoButton, and CountdownStart must
    // not be 0.
    box->AutoButton = box->ContinueButton;
    // Zero means that no countdown runs, and the tick count can itself be 0 after it wraps.
    // Setting the lowest bit keeps the start non-zero.
    box->CountdownStart = GetTickCount() | 1;
    // A position of 0 or more is used as given and stored in CountdownPos, so this paint does not
    // depend on the clock.
    box->PaintButton(0xFFFFFF, face, nullptr, 40, t.dc, box->ContinueButton, 0);
    EXPECT_EQ(box->CountdownPos, 40);
    const int y = client.bottom - 1;  // below the glyph and the caption
    EXPECT_EQ(t.At(40, y), btnFace);
    // The line fades into the face by a quarter per column on both sides. Around 40 it covers
    // columns 37 to 43, so 36 and 44 show the plain face again.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(t.At(40 + i, y), CountdownBarColor(btnFace, face, i)) << "right " << i;
        EXPECT_EQ(t.At(40 - i, y), CountdownBarColor(btnFace, face, i)) << "left " << i;
    }
    EXPECT_EQ(t.At(44, y), face);
    EXPECT_EQ(t.At(36, y), face);
    EXPECT_EQ(t.At(40, 0), btnFace) << "the line runs from the top";

    // Not the automatic button, or no countdown running: no line.
    box->PaintButton(0xFFFFFF, face, nullptr, 40, t.dc, box->CloseButton, 0);
    // The bitmap still holds the line of the paint before, so this also shows that a new paint
    // covers it.
    EXPECT_EQ(t.At(40, y), face);
    box->CountdownStart = 0;
    box->PaintButton(0xFFFFFF, face, nullptr, 40, t.dc, box->ContinueButton, 0);
    EXPECT_EQ(t.At(40, y), face);
}

TEST_F(BoxPaint, ComputedCountdownWithoutSecondsDrawsNoLine) {
    Target t(client.right, client.bottom);
    const COLORREF face = 0x404040;
    box->AutoButton = box->ContinueButton;
    box->CountdownStart = GetTickCount() | 1;
    // A value that no paint produces: it must still be there afterwards, since a countdown without
    // seconds must not store its -1.
    box->CountdownPos = -5;
    CrashReportSettings.autoButtonSeconds = 0;
    box->PaintButton(0xFFFFFF, face, nullptr, -1, t.dc, box->ContinueButton, 0);
    // The whole bottom row is checked, because the line could stand in any column.
    for (int x = 0; x < client.right; ++x) ASSERT_EQ(t.At(x, client.bottom - 1), face) << x;
    EXPECT_EQ(box->CountdownPos, -5);
    // With seconds, just started: the line stands at the left edge.
    CrashReportSettings.autoButtonSeconds = 60;
    box->PaintButton(0xFFFFFF, face, nullptr, -1, t.dc, box->ContinueButton, 0);
    // The rounding gives this some slack: the position stays 0 while elapsed * width is below
    // 30000, which is 149 ms on a button 200 pixels wide.
    EXPECT_EQ(box->CountdownPos, 0);
    EXPECT_EQ(t.At(0, client.bottom - 1), GetSysColor(COLOR_BTNFACE));
}

TEST_F(BoxPaint, GlyphBlendedOverTheFace) {
    HMODULE bad = LoadLibraryA("badglyphs.dll");
    ASSERT_TRUE(bad) << "badglyphs.dll beside the test";
    const COLORREF face = 0x204080;
    Target t(client.right, client.bottom);
    RECT r = client;
    HBRUSH brush = CreateSolidBrush(face);
    // DrawGlyph blends onto what MemDC already holds, so the face is filled in first and the
    // result copied to the Target to be read.
    FillRect(box->MemDC, &r, brush);
    ASSERT_TRUE(box->DrawGlyph(bad, box->PrintButton, face));
    BitBlt(t.dc, 0, 0, r.right, r.bottom, box->MemDC, 0, 0, SRCCOPY);
    // Bands of four columns: opaque red, transparent white, half blue, opaque green.
    const uint32_t f[3] = {0x80, 0x40, 0x20};  // r, g, b of the face
    // Repeats the blend of GlyphPixelBlend in COLORREF order, red in the low byte. mix(127, blue)
    // gives 0x8F2040, while mix(0, white) comes out as the face 0x204080 itself.
    auto mix = [&](uint32_t a, const uint32_t p[3]) {
        COLORREF c = 0;
        for (int i = 0; i < 3; ++i) c |= (((256 - (a + 1)) * f[i] + (a + 1) * p[i]) >> 8) << (8 * i);
        return c;
    };
    const uint32_t white[3] = {255, 255, 255}, blue[3] = {0, 0, 255};
    // The glyph's corner is at 3, 3. The columns 1, 5, 9 and 13 are the second column of each
    // four-wide band, away from the band's left border.
    for (int y = 0; y < 16; ++y) {
        ASSERT_EQ(t.At(3 + 1, 3 + y), 0x0000FFu) << "opaque taken unchanged, row " << y;
        ASSERT_EQ(t.At(3 + 5, 3 + y), mix(0, white)) << "transparent, row " << y;
        ASSERT_EQ(t.At(3 + 9, 3 + y), mix(127, blue)) << "half, row " << y;
        ASSERT_EQ(t.At(3 + 13, 3 + y), 0x00FF00u) << "opaque green, row " << y;
    }
    EXPECT_EQ(t.At(2, 2), face) << "nothing outside the 16 x 16 square";
    EXPECT_EQ(t.At(19, 19), face);

    // The wrong size is not drawn; nor an action without a glyph resource here.
    FillRect(box->MemDC, &r, brush);
    EXPECT_FALSE(box->DrawGlyph(bad, box->MailButton, face)) << "808-byte resource";
    EXPECT_FALSE(box->DrawGlyph(bad, box->ContinueButton, face)) << "no such resource";
    BitBlt(t.dc, 0, 0, r.right, r.bottom, box->MemDC, 0, 0, SRCCOPY);
    // Returning false is not enough: a refused glyph must leave the face untouched over the whole
    // button.
    for (int y = 0; y < r.bottom; ++y)
        for (int x = 0; x < r.right; ++x) ASSERT_EQ(t.At(x, y), face) << x << "," << y;
    DeleteObject(brush);
    FreeLibrary(bad);
}

TEST_F(BoxPaint, EveryActionHasItsGlyphInTheModule) {
    HMODULE module = CrashReporterModule();
    ASSERT_EQ(module, GetModuleHandleA(nullptr)) << "the crash reporter is linked into the test program";
    const COLORREF face = 0x00FF00FF;
    for (int action = 0; action < CrashActionCount; ++action) {
        // The resource names are built from the action names, so renaming an action means renaming
        // its bitmap resource too.
        std::string name = std::string("mei") + CrashActionName(action);
        HRSRC res = FindResourceA(module, name.c_str(), (LPCSTR)RT_BITMAP);
        ASSERT_TRUE(res) << name;
        // 1064 is the size of a 40-byte BITMAPINFOHEADER plus 16 x 16 pixels of 4 bytes, 40 +
        // 1024.
        EXPECT_EQ(SizeofResource(module, res), 1064u) << name;
        // DrawGlyph finds the action in the button's user data, so a single button can stand for
        // each action in turn.
        SetWindowLongA(box->ContinueButton, GWL_USERDATA, action);
        RECT r = client;
        HBRUSH brush = CreateSolidBrush(face);
        FillRect(box->MemDC, &r, brush);
        DeleteObject(brush);
        EXPECT_TRUE(box->DrawGlyph(module, box->ContinueButton, face)) << name;
        Target t(client.right, client.bottom);
        BitBlt(t.dc, 0, 0, r.right, r.bottom, box->MemDC, 0, 0, SRCCOPY);
        // Counts within the 256 pixels of the glyph square. The exact picture is left open; the
        // threshold only asks that something visible was drawn.
        int changed = 0;
        for (int y = 3; y < 19; ++y)
            for (int x = 3; x < 19; ++x) changed += t.At(x, y) != face;
        EXPECT_GT(changed, 20) << name << ": the glyph shows";
    }
}

TEST_F(BoxPaint, FadeEndsInTheTargetLook) {
    Target t(client.right, client.bottom);
    DWORD before = GetTickCount();
    // AnimateButton has returned when the pixel is read, so the bitmap holds the last frame, which
    // must be the second look passed and not a mixture.
    box->AnimateButton(NormalLook(), FocusedLook(), box->ContinueButton, t.dc);
    EXPECT_EQ(t.At(1, 1), GetSysColor(COLOR_3DDKSHADOW));
    EXPECT_LE(before, box->LastAnimationTick);
    // Back: the normal face with its shift (the shift of look b, since a has none).
    box->AnimateButton(FocusedLook(), NormalLook(), box->ContinueButton, t.dc);
    EXPECT_EQ(t.At(1, 1), ShiftColor(GetSysColor(COLOR_BTNFACE), 0x101010));
    // BlankLook has the same face colour as NormalLook but no shift, so the plain system colour
    // must appear.
    box->AnimateButton(FocusedLook(), BlankLook(), box->ContinueButton, t.dc);
    EXPECT_EQ(t.At(1, 1), GetSysColor(COLOR_BTNFACE));
}

}  // namespace
