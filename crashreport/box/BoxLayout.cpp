// The exception box's layout (BoxLayout.h). The action buttons stand in a
// column at the right when there are report buttons beside two or three of
// them, else in a row below the message; the report buttons stand on the
// last row, from the left; the report area below them all.
#include "box/BoxLayout.h"

#include "process/CrashConstants.h"
#include "settings/CrashReportSettings.h"

namespace {

int Max(int a, int b) { return a > b ? a : b; }

constexpr DWORD ButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
constexpr DWORD IconStyle = WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_OWNERDRAW;
constexpr DWORD MessageStyle = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;

// The shape every layout shares: the button widths, the number of action
// buttons, whether they stand in a column, and the minimum width.
struct TShape {
    int W[7];  // button widths by action
    int Actions;
    bool AnyReportButton, Column;
    int WidestAction, Widest;
    int MinWidth, Reserve;
};

TShape ShapeOf(const TBoxLayoutInput& in) {
    TShape s = {};
    for (int a = caMail; a <= caClose; ++a) s.W[a] = BoxButtonWidth(in.HasCaption[a], in.CaptionWidth[a]);
    s.Actions = in.HasCaption[caContinue] + in.HasCaption[caRestart] + in.HasCaption[caClose];
    s.AnyReportButton =
        in.HasCaption[caMail] || in.HasCaption[caSave] || in.HasCaption[caPrint] || in.HasCaption[caShow];
    s.Column = s.Actions > 1 && s.AnyReportButton;
    s.WidestAction = Max(s.W[caContinue], Max(s.W[caRestart], s.W[caClose]));
    s.Widest = Max(s.WidestAction, Max(Max(s.W[caMail], s.W[caShow]), Max(s.W[caSave], s.W[caPrint])));
    // The 14 is 6 left of the report buttons and 8 right of the actions. With report widths of 200
    // in all and an action row of 100 the minimum is 314, and the actions start at 314 - 100 - 8 =
    // 206, where the report buttons end.
    int reportRow = s.W[caMail] + s.W[caSave] + s.W[caPrint] + s.W[caShow] + 14;
    s.MinWidth = reportRow + (s.Column ? s.WidestAction : s.W[caContinue] + s.W[caRestart] + s.W[caClose]);
    // The width the message cannot use: BoxMessageWrapWidth subtracts it and LayoutExceptionBox
    // adds it back, so both must take it from here.
    s.Reserve = (s.Column ? s.WidestAction + 40 : 26) + (in.BigIcon ? 40 : 0);
    return s;
}

void Place(TBoxWindow& w, int x, int y, int width, int height, DWORD style, int action = -1) {
    w.Present = true;
    w.X = x;
    w.Y = y;
    w.Width = width;
    w.Height = height;
    w.Style = style;
    w.Action = action;
}

}  // namespace

int BoxButtonWidth(bool hasCaption, int textWidth) { return hasCaption ? textWidth + 39 : 0; }

// Needs no message measure, so it can run first. A minimum width of 314 without column or icon
// gives 538 - 26 = 512.
int BoxMessageWrapWidth(const TBoxLayoutInput& in) {
    TShape s = ShapeOf(in);
    return Max(s.MinWidth, BoxExpandedWidth) - s.Reserve;
}

TBoxLayout LayoutExceptionBox(const TBoxLayoutInput& in, int tw, int th) {
    TBoxLayout l = {};
    // Zero is a real action number (mail), so windows that are not buttons are marked -1.
    for (TBoxWindow& w : l.Windows) w.Action = -1;
    TShape s = ShapeOf(in);
    const int* w = s.W;

    int width = Max(s.MinWidth, s.Reserve + tw);
    if (in.ShowReportAtStart) width = Max(width, BoxExpandedWidth);

    // Without any action caption the report buttons stand on the only row.
    int rows = s.Actions == 1 ? 2 : (s.Actions == 0 ? 1 : s.Actions);
    // Beside the icon a message lower than 26 counts as 26 high, hence 31; a height of 40 gives
    // 45.
    int y0 = (in.BigIcon && th < 26) ? 31 : th + 5;
    if (s.Actions == 3) {
        // A third column button goes on top, beside the message, so the last row stays where two
        // buttons would put it. For th = 40, y0 drops from 45 to 19 and the rows stand at 19, 45
        // and 71. The limit of 7 keeps the column inside the box.
        if (s.Column) y0 = Max(y0 - BoxRowHeight, 7);
        else rows = 2;
    }

    auto button = [&](int action, int x, int y, int buttonWidth) {
        DWORD style = ButtonStyle;
        if (in.ButtonGlyphs) style |= BS_OWNERDRAW;
        if (action == in.FocusButton) style |= BS_DEFPUSHBUTTON;
        // The window is found by adding the action to bpMail, so the button parts of TBoxPart must
        // keep the order of the action numbers.
        Place(l.Windows[bpMail + action], x, y, buttonWidth, BoxButtonHeight, style, action);
    };

    int x = 6;
    int reportY = y0 + BoxRowHeight * (rows - 1);
    for (int a : {caMail, caSave, caPrint, caShow})
        if (in.HasCaption[a]) {
            button(a, x, reportY, w[a] - 4);
            x += w[a];
        }
    if (s.Column) {
        x = width - s.WidestAction - 8;
        if (in.HasCaption[caContinue]) button(caContinue, x, y0, s.WidestAction - 4);
        // Restart takes the top row when there is no continue button, which leaves no gap in the
        // column.
        if (in.HasCaption[caRestart])
            button(caRestart, x, y0 + BoxRowHeight * (in.HasCaption[caContinue] ? 1 : 0), s.WidestAction - 4);
        if (in.HasCaption[caClose]) button(caClose, x, y0 + BoxRowHeight * (rows - 1), s.WidestAction - 4);
    } else {
        x = width - w[caContinue] - w[caRestart] - w[caClose] - 8;
        for (int a : {caContinue, caRestart, caClose})
            if (in.HasCaption[a]) {
                // With at least one action button outside a column, rows is 2, so this is the same
                // row as reportY.
                button(a, x, y0 + BoxRowHeight, w[a] - 4);
                x += w[a];
            }
    }
    int bottom = y0 + BoxRowHeight * rows + 8;

    l.ContinueDisabled =
        in.HasCaption[caContinue] && !in.CanContinue && (in.HasCaption[caRestart] || in.HasCaption[caClose]);

    if (in.BigIcon) Place(l.Windows[bpIcon], 9, 10, 32, 32, IconStyle);
    int textX = in.BigIcon ? 51 : 11;
    int textY = (in.BigIcon && th < 26) ? 12 + (26 - th) / 2 : 12;
    Place(l.Windows[bpMessage], textX, textY, tw, th, MessageStyle);

    if (in.ShowReportAtStart || s.AnyReportButton) {
        // The report windows are placed even if the report is only shown later, so they take the
        // expanded width, not the present one.
        int expanded = Max(width, BoxExpandedWidth);
        Place(l.Windows[bpGrayFrame], 6, bottom - 3, expanded - 17, BoxReportFrameHeight,
              WS_CHILD | WS_VISIBLE | SS_GRAYFRAME);
        Place(l.Windows[bpWhiteFrame], 5, bottom - 4, expanded - 17, BoxReportFrameHeight,
              WS_CHILD | WS_VISIBLE | SS_WHITEFRAME);
        Place(l.Windows[bpReportEdit], 7, 6, expanded - 30, 383, ReportFieldStyle);
    }

    int height = bottom + in.CaptionHeight;
    if (in.ShowReportAtStart) height += BoxReportExtraHeight;
    else l.ExpandedHeight = height + BoxReportExtraHeight;

    l.Width = width;
    l.Height = height;
    l.X = (in.ScreenWidth - width) / 2;
    l.Y = (in.ScreenHeight - height) / 2;
    // Without captions the widest width is 0; the limit of 1 keeps the bitmap width positive.
    l.GlyphBitmapWidth = Max(s.Widest - 4, 1);
    return l;
}
