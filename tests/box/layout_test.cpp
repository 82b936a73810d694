// The exception box's layout, computed without a window: tables of captions,
// message measures and settings against the rectangles the box's end-to-end
// tests measure on the real box (tests/box/test_box.py), and one case
// measured with the box's caption font against the figures of the default
// box in this Wine (302 x 112).
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <string>

#include "box/BoxLayout.h"
#include "settings/CrashReportSettings.h"

// Checks BoxMessageWrapWidth and LayoutExceptionBox with plain numbers in place of a window. Input
// turns a string of button letters into a TBoxLayoutInput. BoxMessageWrapWidth then gives the
// width the message may take, and the size of the message broken at that width goes to
// LayoutExceptionBox. The tables use invented sizes, so their rectangles can be worked out by
// hand, while the last test measures real text in the same order. At brings a part to a form that
// can be compared with the expected rectangle.
TCrashReportSettings CrashReportSettings = DefaultCrashReportSettings();

namespace {

// X, Y, width and height, in the order TBoxWindow is read by At. An array is used because it
// compares as a whole with EXPECT_EQ.
typedef std::array<int, 4> TRect4;
// No part expected in the tables has a negative size, so this value cannot be taken for a real
// rectangle.
const TRect4 None = {-1, -1, -1, -1};

// The coordinates of an absent part are ignored. A part that should be missing but is present, or
// the reverse, therefore shows up as a mismatch with None.
TRect4 At(const TBoxWindow& w) { return w.Present ? TRect4{w.X, w.Y, w.Width, w.Height} : None; }

// Caption text widths of the synthetic cases, by action (mail .. close).
const int Widths[7] = {80, 70, 90, 120, 100, 110, 90};

// The order of the letters in the string does not matter, only whether each is there. Input("hc")
// sets show and continue with widths 120 and 100 and leaves the other five without a caption and
// with width 0. An empty string gives a box without buttons, for callers that fill in the captions
// themselves.
TBoxLayoutInput Input(const char* buttons, bool atStart = false, bool icon = false) {
    TBoxLayoutInput in = {};
    // buttons: one letter per caption that is set: m s p h (show) c r x (close)
    const char letters[] = "msphcrx";
    // The index is the action number, so letters and Widths must both keep the order of the
    // actions.
    for (int a = 0; a < 7; ++a) {
        in.HasCaption[a] = strchr(buttons, letters[a]) != nullptr;
        in.CaptionWidth[a] = in.HasCaption[a] ? Widths[a] : 0;
    }
    in.ShowReportAtStart = atStart;
    in.ButtonGlyphs = true;
    // Continue is the default button even when the string has no c; tests that care about the
    // default set it again.
    in.FocusButton = caContinue;
    in.BigIcon = icon;
    in.CanContinue = true;
    // The outer height of the box includes this caption, so the expected heights are 18 more than
    // the client area: 93 + 18 = 111.
    in.CaptionHeight = 18;
    // The box is centred on this screen with the halves rounded down: a width of 339 gives X =
    // (1280 - 339) / 2 = 470, a height of 111 gives Y = 456.
    in.ScreenWidth = 1280;
    in.ScreenHeight = 1024;
    return in;
}

// One row of the table: the input, the size of the already broken message, and what must come out.
struct TLayoutCase {
    const char* Label;
    TBoxLayoutInput In;
    int MessageWidth, MessageHeight;
    int Wrap;                       // the width the message is broken at
    // Expanded is the height once the report is shown, 403 more than the collapsed one (111 + 403
    // = 514). It is 0 when the box starts expanded, since H is then already the full height.
    int X, Y, W, H, Expanded;       // the box
    // Indexed by part number, so a row lists the icon, the seven buttons from mail to close, the
    // message and then the three report rectangles.
    TRect4 Parts[bpPartCount];      // None: not there
    // The width of the widest button in the row: 155 where show is there, 145 when restart is the
    // widest.
    int GlyphWidth;
};

// The frames and field of a box whose expanded width is w2, below bottom b.
#define REPORT_AREA(b, w2) {6, (b) - 3, (w2) - 17, 395}, {5, (b) - 4, (w2) - 17, 395}, {7, 6, (w2) - 30, 383}
// For boxes with none of the report buttons that do not start expanded either, where there is no
// report to show.
#define NO_REPORT_AREA None, None, None

// A button's window is 4 less than its width with the 39, the gap to the next one: show takes 159
// and is 155 wide. A column starts 21 right of the message or after the report buttons, whichever
// is further: 11 + 150 + 21 = 182 in the default box, but 6 + 119 + 109 + 129 + 159 = 522 with all
// four report buttons. The b given to REPORT_AREA is the collapsed height less the caption, 111 -
// 18 = 93.
TEST(BoxLayout, RectanglesOfEveryWindow) {
    // Widths with their 39: mail 119, save 109, print 129, show 159,
    // continue 139, restart 149, close 129.
    const TLayoutCase cases[] = {
        {"default: show beside a column of three actions", Input("hcrx"), 150, 13,
         538 - 189, 470, 456, 339, 111, 514,
         {None, None, None, None, {6, 59, 155, 22}, {182, 7, 145, 22}, {182, 33, 145, 22}, {182, 59, 145, 22},
          {11, 12, 150, 13}, REPORT_AREA(93, 538)},
         155},
        {"three report buttons and show: as wide as the buttons need", Input("msphcrx"), 200, 13,
         679 - 189, 300, 456, 679, 111, 514,
         {None, {6, 59, 115, 22}, {125, 59, 105, 22}, {234, 59, 125, 22}, {363, 59, 155, 22}, {522, 7, 145, 22},
          {522, 33, 145, 22}, {522, 59, 145, 22}, {11, 12, 200, 13}, REPORT_AREA(93, 679)},
         155},
        {"a message of three lines pushes the column down", Input("hcrx"), 340, 39,
         538 - 189, 375, 451, 529, 122, 525,
         {None, None, None, None, {6, 70, 155, 22}, {372, 18, 145, 22}, {372, 44, 145, 22}, {372, 70, 145, 22},
          {11, 12, 340, 39}, REPORT_AREA(104, 538)},
         155},
        {"big icon: the message beside it, centred on its height", Input("hcrx", false, true), 150, 13,
         538 - 229, 450, 456, 379, 111, 514,
         {{9, 10, 32, 32}, None, None, None, {6, 59, 155, 22}, {222, 7, 145, 22}, {222, 33, 145, 22},
          {222, 59, 145, 22}, {51, 18, 150, 13}, REPORT_AREA(93, 538)},
         155},
        {"big icon, a message taller than it", Input("hcrx", false, true), 250, 39,
         538 - 229, 400, 451, 479, 122, 525,
         {{9, 10, 32, 32}, None, None, None, {6, 70, 155, 22}, {322, 18, 145, 22}, {322, 44, 145, 22},
          {322, 70, 145, 22}, {51, 12, 250, 39}, REPORT_AREA(104, 538)},
         155},
        {"report at start: no show button, the actions in a row, expanded", Input("crx", true), 150, 13,
         538 - 26, 371, 262, 538, 499, 0,
         {None, None, None, None, None, {113, 44, 135, 22}, {252, 44, 145, 22}, {401, 44, 125, 22},
          {11, 12, 150, 13}, REPORT_AREA(78, 538)},
         145},
        {"close only: a row as wide as the button, no report area", Input("x"), 40, 13,
         538 - 26, 568, 464, 143, 96, 499,
         {None, None, None, None, None, None, None, {6, 44, 125, 22}, {11, 12, 40, 13}, NO_REPORT_AREA},
         125},
        {"show only: the report buttons on the only row", Input("h"), 60, 13,
         538 - 26, 553, 477, 173, 70, 473,
         {None, None, None, None, {6, 18, 155, 22}, None, None, None, {11, 12, 60, 13}, REPORT_AREA(52, 538)},
         155},
        {"save and two actions: a column of two", Input("scx"), 100, 13,
         538 - 179, 500, 464, 279, 96, 499,
         {None, None, {6, 44, 105, 22}, None, None, {132, 18, 135, 22}, None, {132, 44, 135, 22},
          {11, 12, 100, 13}, REPORT_AREA(78, 538)},
         135},
        {"restart and close beside print: restart on the first row", Input("prx"), 100, 13,
         538 - 189, 494, 464, 292, 96, 499,
         {None, None, None, {6, 44, 125, 22}, None, None, {135, 18, 145, 22}, {135, 44, 145, 22},
          {11, 12, 100, 13}, REPORT_AREA(78, 538)},
         145},
        {"show and one action: the action beside it on the same row, no column", Input("hc"), 100, 13,
         538 - 26, 484, 464, 312, 96, 499,
         {None, None, None, None, {6, 44, 155, 22}, {165, 44, 135, 22}, None, None, {11, 12, 100, 13},
          REPORT_AREA(78, 538)},
         155},
        {"three actions without report buttons: one row under the message", Input("crx"), 150, 13,
         538 - 26, 424, 464, 431, 96, 499,
         {None, None, None, None, None, {6, 44, 135, 22}, {145, 44, 145, 22}, {294, 44, 125, 22},
          {11, 12, 150, 13}, NO_REPORT_AREA},
         145},
    };
    for (const TLayoutCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // The wrap width depends on the buttons and the icon, not on the message. From 538 it
        // loses 26 without a column, or the widest action plus 40 with one (149 + 40 = 189), and
        // 40 more for the big icon.
        EXPECT_EQ(BoxMessageWrapWidth(c.In), c.Wrap);
        TBoxLayout l = LayoutExceptionBox(c.In, c.MessageWidth, c.MessageHeight);
        EXPECT_EQ((TRect4{l.X, l.Y, l.Width, l.Height}), (TRect4{c.X, c.Y, c.W, c.H})) << "the box";
        EXPECT_EQ(l.ExpandedHeight, c.Expanded);
        for (int p = 0; p < bpPartCount; ++p) EXPECT_EQ(At(l.Windows[p]), c.Parts[p]) << "part " << p;
        EXPECT_EQ(l.GlyphBitmapWidth, c.GlyphWidth);
    }
}

// The message size plays no part in the styles, so a single small one serves all cases.
TEST(BoxLayout, ButtonStylesAndActions) {
    struct Case {
        const char* label;
        bool glyphs;
        int focus;
    };
    const Case cases[] = {
        {"owner-drawn, continue the default", true, caContinue},
        {"plain buttons, close the default", false, caClose},
        {"owner-drawn, mail the default", true, caMail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All seven captions are set so that every button exists and has a style to look at.
        TBoxLayoutInput in = Input("msphcrx");
        in.ButtonGlyphs = c.glyphs;
        in.FocusButton = c.focus;
        TBoxLayout l = LayoutExceptionBox(in, 100, 13);
        for (int a = caMail; a <= caClose; ++a) {
            // The button parts follow the order of the actions, so bpMail + a is the button of
            // action a. Changing one order without the other breaks this.
            const TBoxWindow& w = l.Windows[bpMail + a];
            // BS_OWNERDRAW already contains the bit of BS_DEFPUSHBUTTON, so the default button
            // differs from the others only in the case with plain buttons.
            DWORD want = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (c.glyphs ? BS_OWNERDRAW : 0) |
                         (a == c.focus ? BS_DEFPUSHBUTTON : 0);
            EXPECT_EQ(w.Style, want) << "action " << a;
            EXPECT_EQ(w.Action, a);
        }
    }
    // Show is needed here for the frames and the field to exist, and the big icon for the icon
    // part.
    TBoxLayout l = LayoutExceptionBox(Input("hcrx", false, true), 100, 13);
    EXPECT_EQ(l.Windows[bpIcon].Style, (DWORD)(WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW));
    EXPECT_EQ(l.Windows[bpMessage].Style, (DWORD)(WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX));
    EXPECT_EQ(l.Windows[bpGrayFrame].Style, (DWORD)(WS_CHILD | WS_VISIBLE | SS_GRAYFRAME));
    EXPECT_EQ(l.Windows[bpWhiteFrame].Style, (DWORD)(WS_CHILD | WS_VISIBLE | SS_WHITEFRAME));
    // A read-only multi-line field with both scroll bars.
    EXPECT_EQ(l.Windows[bpReportEdit].Style, (DWORD)0x50301804);
}

// Show does not count as another action: with "hc" nothing but continue could end the box, so it
// must stay usable. Without a continue button the flag stays false, whatever CanContinue says.
TEST(BoxLayout, ContinueDisabledOnlyWhenAnotherActionCanTakeTheFocus) {
    struct Case {
        const char* label;
        const char* buttons;
        bool canContinue;
        bool want;
    };
    const Case cases[] = {
        {"cannot continue, restart and close there", "hcrx", false, true},
        {"cannot continue, close there", "cx", false, true},
        {"cannot continue, restart there", "cr", false, true},
        {"cannot continue, continue alone stays enabled", "hc", false, false},
        {"can continue", "hcrx", true, false},
        {"no continue button", "hrx", false, false},
    };
    for (const Case& c : cases) {
        TBoxLayoutInput in = Input(c.buttons);
        in.CanContinue = c.canContinue;
        EXPECT_EQ(LayoutExceptionBox(in, 100, 13).ContinueDisabled, c.want) << c.label;
    }
}

// The default box with the message "Erro.", measured in the box's caption
// font on this display: the size test_box.py finds on the real box.
TEST(BoxLayout, DefaultBoxWithAShortMessageMeasuredInTheCaptionFont) {
    // A memory DC is enough to measure text, so no window has to be created.
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    // A negative height asks for the character height without the internal leading, here 12
    // pixels.
    HFONT font = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
    ASSERT_NE(font, nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    const TCrashReportSettings d = DefaultCrashReportSettings();
    const std::string captions[7] = {d.mailCaption.Text(),     d.saveCaption.Text(),    d.printCaption.Text(),
                                     d.showCaption.Text(),     d.continueCaption.Text(), d.restartCaption.Text(),
                                     d.closeCaption.Text()};
    // Gives just the fixed fields, such as the screen and the glyphs; the loop below puts in the
    // real captions.
    TBoxLayoutInput in = Input("");
    for (int a = 0; a < 7; ++a) {
        in.HasCaption[a] = !captions[a].empty();
        SIZE size = {};
        // An empty caption is not measured and keeps the width 0 from the initializer.
        if (in.HasCaption[a]) GetTextExtentPoint32A(dc, captions[a].data(), (int)captions[a].size(), &size);
        in.CaptionWidth[a] = size.cx;
    }
    // Replaces the invented 18, because the expected height is that of a real window with this
    // system's caption.
    in.CaptionHeight = GetSystemMetrics(SM_CYCAPTION);
    const char message[] = "Erro.";
    // Must come after the captions are measured, since their widths decide how much room the
    // message has.
    RECT r = {0, 0, BoxMessageWrapWidth(in), 0};
    // With DT_CALCRECT nothing is drawn: the rectangle shrinks to the text, so right and bottom
    // become its width and height.
    DrawTextA(dc, message, -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    TBoxLayout l = LayoutExceptionBox(in, r.right, r.bottom);
    // The font has to leave the DC before it is deleted, as a selected font must not be.
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    EXPECT_EQ(l.Width, 302);
    EXPECT_EQ(l.Height, 112);
    // The report adds the same 403 as in the table above.
    EXPECT_EQ(l.ExpandedHeight, 112 + 403);
}

}  // namespace
