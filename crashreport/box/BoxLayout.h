// The exception box's layout: the rectangle and style of every window of the
// box, from the captions' widths, the message's measure, the settings that
// shape it and whether the report is shown at the start. Pure functions of
// their arguments (no window or GDI call); the window code (ExceptionBox.cpp)
// measures the texts, asks for the layout and creates what it says.
#pragma once
#include <windows.h>
#include <stdint.h>

// The width of the box when its report is shown, and the report area's sizes.
constexpr int BoxExpandedWidth = 538;
constexpr int BoxReportFrameHeight = 395;
constexpr int BoxReportExtraHeight = 403;
constexpr int BoxButtonHeight = 22;
constexpr int BoxRowHeight = 26;

// The windows of the box, in the order they are created (the tab order).
enum TBoxPart {
    bpIcon,        // the big icon (an owner-drawn, disabled button)
    bpMail, bpSave, bpPrint, bpShow,
    bpContinue, bpRestart, bpClose,
    bpMessage,     // the message (a static)
    bpGrayFrame,   // the report area's two frames
    bpWhiteFrame,
    bpReportEdit,  // the report field, a child of the white frame
    bpPartCount
};

// What the layout needs to know. The captions are the settings' texts as the
// box shows them (the show caption already empty when the report is shown at
// the start).
struct TBoxLayoutInput {
    // Per button (caMail .. caClose, the action numbers 0 .. 6): whether its
    // caption is set, and the caption's width in the caption font.
    bool HasCaption[7];
    int CaptionWidth[7];
    bool ShowReportAtStart;
    bool ButtonGlyphs;   // owner-drawn buttons
    int FocusButton;     // the action whose button is the default push button
    bool BigIcon;        // a big icon stands left of the message
    bool CanContinue;
    int CaptionHeight;   // the height of the window's caption (SM_CYCAPTION)
    int ScreenWidth, ScreenHeight;
};

// One window of the box: present or not, where (relative to its parent's
// client area: the box's, or the white frame's for the report field), its
// style, and for a button its action (GWL_USERDATA).
struct TBoxWindow {
    bool Present;
    int X, Y, Width, Height;
    DWORD Style;
    int Action;
};

struct TBoxLayout {
    TBoxWindow Windows[bpPartCount];
    // The box's window, centred on the screen: collapsed, or expanded when
    // the report is shown at the start.
    int X, Y, Width, Height;
    // The height the box takes when its report is shown later; 0 when it is
    // shown at the start.
    int ExpandedHeight;
    // The continue button is shown disabled (the program cannot go on, and a
    // restart or close button is there to take the focus).
    bool ContinueDisabled;
    // The width of the bitmap a button is composed in: the widest button.
    int GlyphBitmapWidth;
};

// The button width of a caption of width textWidth: the caption plus 39 for
// the glyph and the margins (the button's window is 4 narrower, the space
// between buttons); 0 without a caption.
int BoxButtonWidth(bool hasCaption, int textWidth);

// The width the message is broken into lines at (DrawText's DT_WORDBREAK).
int BoxMessageWrapWidth(const TBoxLayoutInput& in);

// The layout for the message's measure at that width (messageWidth and
// messageHeight: DrawText's DT_CALCRECT result).
TBoxLayout LayoutExceptionBox(const TBoxLayoutInput& in, int messageWidth, int messageHeight);
