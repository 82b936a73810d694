// The exception box: construction and layout, the window procedure, the
// button press with its actions, the countdown and the message loop.
#include "box/ExceptionBox.h"

#include "process/CrashHelpers.h"
#include "process/CrashConstants.h"
#include "box/BoxActions.h"
#include "box/BoxLayout.h"
#include "box/BoxResources.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"
#include "support/verUduzore.h"
#include "support/vuzAzore.h"

namespace {

constexpr const char* BoxClassName = "rezEzudarWndClass";
constexpr UINT_PTR CountdownTimerId = 777;
constexpr int ExpandedWidth = BoxExpandedWidth;
constexpr int ButtonHeight = BoxButtonHeight;

int Max(int a, int b) { return a > b ? a : b; }

// A rule the table cannot judge is never met.
bool RuleMet(int32_t value) { return BoxActions.AutoRuleMet && BoxActions.AutoRuleMet(value); }

}  // namespace

void (*TExceptionBox::OpenStageProbe)(const char* stage) = nullptr;

TExceptionBox::TExceptionBox(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                             const std::string& screenshot, bool canContinue)
    : Frozen(frozen), ExceptObject(exceptObject), ExceptAddr(exceptAddr), Report(report), Screenshot(screenshot),
      CanContinue(canContinue) {}

TExceptionBox::~TExceptionBox() {
    // A destroyed window has already lost its timers, so this matters only if the window still
    // exists.
    if (CountdownTimer && Window && IsWindow(Window)) KillTimer(Window, CountdownTimer);
    // No message may reach the window after this: its procedure is the memory released here.
    if (WndProcStub) VirtualFree(WndProcStub, 0, MEM_RELEASE);
    if (MemDC) {
        // GDI does not delete a bitmap or font that is still selected into a device context, so
        // the old ones go back in before the deletions below.
        if (OldBitmap) SelectObject(MemDC, OldBitmap);
        if (OldFont) SelectObject(MemDC, OldFont);
    }
    if (GlyphBitmap) DeleteObject(GlyphBitmap);
    if (CaptionFont) DeleteObject(CaptionFont);
    if (MemDC) DeleteDC(MemDC);
    if (ReportFont) DeleteObject(ReportFont);
}

LRESULT __stdcall TExceptionBox::StubEntry(TExceptionBox* self, HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam) {
    // Windows passes four arguments; the stub that Open installs adds the box in front of them,
    // which is how a static function finds its object.
    return self->WindowProc(window, message, wParam, lParam);
}

// ---- Construction -------------------------------------------------------------

namespace {

void RegisterBoxClass() {
    WNDCLASSA wc = {};
    wc.style = CS_CLASSDC | CS_PARENTDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = CrashReporterModule();
    wc.hCursor = BoxArrowCursor();
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = BoxClassName;
    RegisterClassA(&wc);  // already registered by an earlier box: that class serves
}

HFONT NewCaptionFont() {
    return CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
}
// The pitch and family hints make a machine without Courier New fall back to
// another monospaced face: the report's columns must line up.
HFONT NewReportFont() {
    return CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FIXED_PITCH | FF_MODERN,
                       "Courier New");
}

volatile LONG boxWindowsPrepared = 0;

}  // namespace

// What the first box of a process would otherwise make as it opens, while
// the user waits and the other threads are frozen: the window class, the
// system menu, the faces behind both fonts with the glyphs of their texts,
// the child controls' first windows, the thread's input context (the first
// focus change loads the input method and the COM libraries it initialises
// the thread with: the loader, at the box's first SetFocus), the caption's
// drawing and one owner-drawn button's paint with its glyph. A hidden
// (message-only) window of the box's class with one control of each kind,
// text measured and drawn off-screen in both fonts; everything is released
// again except the class (it stays for the process, as after a box) and what
// the input method keeps for the thread.
// What the box's first SetFocus does for the input method, without
// activating anything (the program's windows keep the activation): the
// thread's input context made active and inactive once. Through the window
// system's own imm32, when it has loaded one (a process without it has no
// input method to prepare); ImmSetActiveContext, which the window system
// calls at every focus change, is exported but not declared by imm.h.
static void PrepareInputContext(HWND window) {
    typedef HANDLE(WINAPI * TGetContext)(HWND);
    typedef BOOL(WINAPI * TSetActiveContext)(HWND, HANDLE, BOOL);
    typedef BOOL(WINAPI * TReleaseContext)(HWND, HANDLE);
    HMODULE imm = GetModuleHandleA("imm32.dll");
    if (!imm) return;
    TGetContext getContext = (TGetContext)(void*)GetProcAddress(imm, "ImmGetContext");
    TSetActiveContext setActive = (TSetActiveContext)(void*)GetProcAddress(imm, "ImmSetActiveContext");
    TReleaseContext release = (TReleaseContext)(void*)GetProcAddress(imm, "ImmReleaseContext");
    if (!getContext || !setActive || !release) return;
    HANDLE context = getContext(window);
    if (!context) return;
    setActive(window, context, TRUE);
    setActive(window, context, FALSE);
    release(window, context);
}

// A box of no report paints button (an owner-drawn button of the
// preparation window) into target, with the mail button's glyph.
static void PaintSampleButton(HWND button, HDC target) {
    TExceptionBox box(false, nullptr, nullptr, std::string(), std::string(), true);
    box.MemDC = CreateCompatibleDC(nullptr);
    if (!box.MemDC) return;
    box.CaptionFont = NewCaptionFont();
    if (box.CaptionFont) box.OldFont = SelectObject(box.MemDC, box.CaptionFont);
    SetBkMode(box.MemDC, TRANSPARENT);
    box.GlyphBitmap = CreateBitmap(80, ButtonHeight, 1, GetDeviceCaps(box.MemDC, BITSPIXEL), nullptr);
    if (!box.GlyphBitmap) return;  // the box's destructor releases the rest
    box.OldBitmap = SelectObject(box.MemDC, box.GlyphBitmap);
    SetWindowLongA(button, GWL_USERDATA, caMail);
    TButtonLook look = FocusedLook();
    RECT r = {0, 0, 80, ButtonHeight};
    box.PaintButton(look.Text, look.Face, &r, -1, target, button, look.Shift);
}

void PrepareBoxWindows() {
    if (InterlockedExchange(&boxWindowsPrepared, 1)) return;
    HMODULE module = CrashReporterModule();
    RegisterBoxClass();
    // A message-only window: a top-level one of the box's class, however
    // briefly there, is found by whatever looks for the box (the tests' and
    // support tools' window searches) before the real one.
    HWND window = CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, BoxClassName, "", WS_CAPTION | WS_SYSMENU, 0,
                                  0, ExpandedWidth, 100, HWND_MESSAGE, nullptr, module, nullptr);
    if (!window) return;
    GetSystemMenu(window, FALSE);
    HFONT caption = NewCaptionFont(), report = NewReportFont();
    static const char sample[] = "Aa\xc1\xe7\xe3\xf5 0123456789 $:+-.()";
    const struct {
        const char* Class;
        DWORD Style;
        HFONT Font;
    } controls[] = {
        {"Static", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, caption},
        {"Static", WS_CHILD | WS_VISIBLE | SS_GRAYFRAME, nullptr},
        {"Button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, caption},
        {"Button", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, caption},
        {"Edit", ReportFieldStyle, report},
    };
    HWND ownerDrawn = nullptr;
    for (const auto& c : controls) {
        HWND control = CreateWindowExA(0, c.Class, sample, c.Style, 0, 0, 80, 22, window, nullptr, module, nullptr);
        if (control && c.Font) SendMessageA(control, WM_SETFONT, (WPARAM)c.Font, 0);
        if (control && (c.Style & BS_OWNERDRAW)) ownerDrawn = control;
    }
    if (ownerDrawn) PrepareInputContext(ownerDrawn);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, ExpandedWidth, 22);
    if (screen) ReleaseDC(nullptr, screen);
    if (dc) {
        HGDIOBJ oldBitmap = bitmap ? SelectObject(dc, bitmap) : nullptr;
        HGDIOBJ oldFont = SelectObject(dc, caption);
        SetBkMode(dc, TRANSPARENT);
        for (HFONT font : {caption, report}) {
            SelectObject(dc, font);
            RECT r = {0, 0, ExpandedWidth, 0};
            DrawTextA(dc, sample, -1, &r, DT_CALCRECT | DT_WORDBREAK);
            r = {0, 0, ExpandedWidth, 22};
            DrawTextA(dc, sample, -1, &r, DT_LEFT | DT_SINGLELINE);
        }
        // The caption and its close button, as the box's frame draws them.
        RECT captionRect = {0, 0, ExpandedWidth, 22}, closeRect = {0, 0, 16, 14};
        DrawCaption(window, dc, &captionRect, DC_ACTIVE | DC_TEXT | DC_ICON | DC_GRADIENT);
        DrawFrameControl(dc, &closeRect, DFC_CAPTION, DFCS_CAPTIONCLOSE);
        // One button painted as the box paints them (face, glyph, caption).
        if (ownerDrawn) PaintSampleButton(ownerDrawn, dc);
        // The glyphs of the owner-drawn buttons, drawn once.
        for (int action = 0; action <= caCantContinue; ++action)
            if (const TBoxGlyph* g = BoxGlyph(module, action))
                if (g->Icon) DrawIconEx(dc, 0, 0, g->Icon, 16, 16, 0, nullptr, DI_NORMAL);
        SelectObject(dc, oldFont);
        if (oldBitmap) SelectObject(dc, oldBitmap);
        DeleteDC(dc);
    }
    if (bitmap) DeleteObject(bitmap);
    DestroyWindow(window);  // and its controls
    DeleteObject(caption);
    DeleteObject(report);
}

HWND TExceptionBox::CreatePart(const TBoxWindow& w, const char* windowClass, const char* text, HWND parent) {
    if (!w.Present) return nullptr;
    return CreateWindowExA(0, windowClass, text, w.Style, w.X, w.Y, w.Width, w.Height, parent, nullptr,
                           CrashReporterModule(), nullptr);
}

HWND TExceptionBox::CreateButton(const TBoxWindow& w, const std::string& caption) {
    HWND button = CreatePart(w, "Button", caption.c_str(), Window);
    if (!button) return nullptr;
    SendMessageA(button, WM_SETFONT, (WPARAM)CaptionFont, 0);
    SetWindowLongA(button, GWL_USERDATA, w.Action);
    if (w.Action == CrashReportSettings.focusButton && !FocusButtonWindow()) SetFocus(button);
    return button;
}

// The windows the layout places, in its order: the icon, the buttons (the
// focus button takes the focus as it is made), the message, the report area.
void TExceptionBox::CreateBoxWindows(const TBoxLayout& l, const std::string& message, const std::string* captions) {
    const TCrashReportSettings& s = CrashReportSettings;
    if (BigIcon) IconControl = CreatePart(l.Windows[bpIcon], "Button", "", Window);

    HWND* buttons[] = {&MailButton, &SaveButton, &PrintButton, &ShowButton,
                       &ContinueButton, &RestartButton, &CloseButton};
    for (int a = caMail; a <= caClose; ++a) *buttons[a] = CreateButton(l.Windows[bpMail + a], captions[a]);

    if (ContinueButton && l.ContinueDisabled && (RestartButton || CloseButton)) {
        bool hadFocus = GetFocus() == ContinueButton;
        EnableWindow(ContinueButton, FALSE);
        SetWindowLongA(ContinueButton, GWL_USERDATA, caCantContinue);
        // A disabled button cannot keep the focus: without this no key would
        // reach the box.
        if (hadFocus || !GetFocus()) SetFocus(CloseButton ? CloseButton : RestartButton);
    }
    if (OpenStageProbe) OpenStageProbe("buttons and first focus");

    if (HWND text = CreatePart(l.Windows[bpMessage], "Static", message.c_str(), Window))
        SendMessageA(text, WM_SETFONT, (WPARAM)CaptionFont, 0);

    if (l.Windows[bpWhiteFrame].Present) {
        if (s.copyToClipboard) CopyTextToClipboard(Report);
        CreatePart(l.Windows[bpGrayFrame], "Static", "", Window);
        if (HWND frame = CreatePart(l.Windows[bpWhiteFrame], "Static", "", Window)) {
            // Created empty and filled once its font is set (the text is laid
            // out once), and only when it is shown: a collapsed box does not
            // lay out a report nobody sees (FillReportField).
            ReportEdit = CreatePart(l.Windows[bpReportEdit], "Edit", "", frame);
            if (ReportEdit) {
                SendMessageA(ReportEdit, WM_SETFONT, (WPARAM)ReportFont, 0);
                if (s.showReportAtStart) FillReportField();
            }
        }
    }
    if (OpenStageProbe) OpenStageProbe("message and report field");
}

bool TExceptionBox::Open() {
    TCrashReportSettings& s = CrashReportSettings;
    if (s.showReportAtStart) s.showCaption.Assign("", 0);

    if (RuleMet(s.autoClose) && !s.closeCaption.Empty()) s.focusButton = caClose;
    else if (RuleMet(s.autoRestart) && !s.restartCaption.Empty()) s.focusButton = caRestart;
    else if (s.autoContinue && !s.continueCaption.Empty() && CanContinue) s.focusButton = caContinue;

    HMODULE module = CrashReporterModule();
    RegisterBoxClass();

    std::string title = s.boxTitle.Text();
    verUduzore::ReplaceText(title, PlaceholderAppName, ExtractFileNameStr(GetModuleFileNameStr(nullptr)), false);

    Window = CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, BoxClassName, title.c_str(), WS_CAPTION | WS_SYSMENU,
                             0, 0, 100, 100, nullptr, nullptr, module, nullptr);
    if (!Window) return false;
    WndProcStub = vuzAzore::MethodToProcedure(this, (const void*)&TExceptionBox::StubEntry);
    if (!WndProcStub) {
        DestroyWindow(Window);
        Window = nullptr;
        return false;
    }
    SetWindowLongA(Window, GWL_WNDPROC, (LONG)(LONG_PTR)WndProcStub);

    HMENU menu = GetSystemMenu(Window, FALSE);
    for (UINT command : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_SIZE}) RemoveMenu(menu, command, MF_BYCOMMAND);
    if (OpenStageProbe) OpenStageProbe("window");

    CaptionFont = NewCaptionFont();
    ReportFont = NewReportFont();
    MemDC = CreateCompatibleDC(nullptr);
    OldFont = SelectObject(MemDC, CaptionFont);
    SetBkMode(MemDC, TRANSPARENT);

    std::string message = Frozen ? s.frozenMessage.Text() : s.boxMessage.Text();
    verUduzore::ReplaceText(message, PlaceholderExceptMsg, GetExceptMessage(ExceptObject) + ".", false);
    verUduzore::ReplaceText(message, PlaceholderLineFeed, "\r\n", false);

    // By action number (caMail .. caClose).
    const std::string captions[7] = {s.mailCaption.Text(),     s.saveCaption.Text(),    s.printCaption.Text(),
                                     s.showCaption.Text(),     s.continueCaption.Text(), s.restartCaption.Text(),
                                     s.closeCaption.Text()};
    BigIcon = BoxBigIcon(module);
    TBoxLayoutInput in = {};
    for (int a = caMail; a <= caClose; ++a) {
        in.HasCaption[a] = !captions[a].empty();
        in.CaptionWidth[a] = GetButtonWidth(captions[a], 0);
    }
    in.ShowReportAtStart = s.showReportAtStart;
    in.ButtonGlyphs = s.buttonGlyphs;
    in.FocusButton = s.focusButton;
    in.BigIcon = BigIcon != nullptr;
    in.CanContinue = CanContinue;
    in.CaptionHeight = GetSystemMetrics(SM_CYCAPTION);
    in.ScreenWidth = GetSystemMetrics(SM_CXSCREEN);
    in.ScreenHeight = GetSystemMetrics(SM_CYSCREEN);

    // The message is shown as it is: an "&" stays an "&".
    RECT textRect = {0, 0, BoxMessageWrapWidth(in), 0};
    DrawTextA(MemDC, message.c_str(), (int)message.size(), &textRect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    const TBoxLayout layout = LayoutExceptionBox(in, textRect.right, textRect.bottom);

    GlyphBitmap = CreateBitmap(layout.GlyphBitmapWidth, BoxButtonHeight, 1, GetDeviceCaps(MemDC, BITSPIXEL), nullptr);
    OldBitmap = SelectObject(MemDC, GlyphBitmap);
    if (OpenStageProbe) OpenStageProbe("fonts and measures");

    CreateBoxWindows(layout, message, captions);

    ExpandedHeight = layout.ExpandedHeight;
    SetWindowPos(Window, nullptr, layout.X, layout.Y, layout.Width, layout.Height, SWP_NOZORDER);

    if (s.buttonGlyphs) {
        if (RuleMet(s.autoClose) && !s.closeCaption.Empty()) AutoButton = CloseButton;
        else if (RuleMet(s.autoRestart) && !s.restartCaption.Empty()) AutoButton = RestartButton;
        else if (s.autoContinue && !s.continueCaption.Empty() && CanContinue) AutoButton = ContinueButton;
        // Without a count of seconds nothing is ever pressed: no countdown.
        if (AutoButton && s.autoButtonSeconds > 0) {
            CountdownStart = GetTickCount();
            if (CountdownStart == 0) CountdownStart = 1;  // 0 means "no countdown"
            CountdownTimer = SetTimer(Window, CountdownTimerId, 10, nullptr);
        }
    }
    if (OpenStageProbe) OpenStageProbe("placement");

    MessageBeep(MB_ICONHAND);
    if (OpenStageProbe) OpenStageProbe("beep");
    ShowWindow(Window, SW_SHOWNORMAL);
    if (IsIconic(Window)) ShowWindow(Window, SW_RESTORE);
    BringWindowToTop(Window);
    SetForegroundWindow(Window);
    if (OpenStageProbe) OpenStageProbe("show and activation");

    if (Frozen && BoxActions.PostFreezeProbe) BoxActions.PostFreezeProbe(Window);
    return true;
}

// ---- Focus helpers ------------------------------------------------------------

HWND TExceptionBox::FocusButtonWindow() const {
    for (HWND b : {MailButton, SaveButton, PrintButton, ShowButton, ContinueButton, RestartButton, CloseButton})
        if (b && GetWindowLongA(b, GWL_USERDATA) == CrashReportSettings.focusButton) return b;
    return nullptr;
}

HWND TExceptionBox::FirstButton() const {
    for (HWND b : {MailButton, SaveButton, PrintButton, ShowButton, ContinueButton, RestartButton, CloseButton})
        if (b && IsWindowEnabled(b)) return b;
    return nullptr;
}

// A destroyed button that had the focus leaves none: the focus button (else
// the first button) takes it, so that the keys still reach the box.
void TExceptionBox::FocusAfterLoss() {
    HWND focus = GetFocus();
    if (focus && focus != Window && IsChild(Window, focus)) return;
    HWND target = FocusButtonWindow();
    // A disabled window cannot take the keyboard, so a disabled match is passed over for the first
    // enabled button.
    if (!target || !IsWindowEnabled(target)) target = FirstButton();
    if (target) SetFocus(target);
}

void TExceptionBox::RestoreFocus() {
    HWND focus = GetFocus();
    if (focus && focus != Window && IsChild(Window, focus)) return;
    HWND saved = SavedFocus;
    SavedFocus = nullptr;
    if (saved && IsWindow(saved) && IsChild(Window, saved) && IsWindowEnabled(saved)) SetFocus(saved);
    else FocusAfterLoss();
}

// ---- Window procedure ---------------------------------------------------------

LRESULT TExceptionBox::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NULL:
        // The hang is over: the main thread answered the box's probe.
        if (wParam == FreezeProbeAnswer && (WPARAM)lParam == FreezeProbeAnswer) {
            StopCountdown();
            DestroyWindow(Window);
        }
        return 0;
    case WM_CLOSE:
        CloseRequest();
        return 0;
    case WM_ACTIVATE:
        // As a dialog does: the button that had the focus when the box lost
        // the activation gets it back (DefWindowProcA would give it to the
        // box itself, where Enter and the space bar do nothing).
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(Window, focus)) SavedFocus = focus;
        } else if (!HIWORD(wParam)) {
            RestoreFocus();
        }
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) return 0;
        return DefWindowProcA(window, message, wParam, lParam);
    case WM_COMMAND: {
        LRESULT result = DefWindowProcA(window, message, wParam, lParam);
        // A double click on an owner-drawn button notifies twice; only the
        // click acts (the Enter key arrives as IDOK with no control).
        if (HIWORD(wParam) == BN_CLICKED) {
            HWND control = (HWND)lParam;
            if (!control && wParam == IDOK) control = GetFocus();
            ButtonPress(control);
        }
        return result;
    }
    case WM_TIMER:
        CountdownStep();
        return 0;
    case WM_DRAWITEM:
        DrawItem((const DRAWITEMSTRUCT*)lParam);
        return 1;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void TExceptionBox::StopCountdown() {
    // CountdownStart doubles as the running flag, so a repeated call does nothing. AutoButton is
    // kept: ButtonPress still needs it for repainting.
    if (CountdownStart == 0) return;
    KillTimer(Window, CountdownTimer);
    CountdownTimer = 0;
    CountdownStart = 0;
}

void TExceptionBox::CountdownStep() {
    if (!AutoButton || CountdownStart == 0) return;
    RECT r;
    GetClientRect(AutoButton, &r);
    int pos = CountdownPosition(vuzAzore::TickDif(CountdownStart), r.right, CrashReportSettings.autoButtonSeconds);
    // Ticks come far more often than the line moves by a pixel; an unchanged position is not
    // painted again.
    if (pos == -1 || pos == CountdownPos) return;
    // Past the right edge the time is up. The press is posted as a click (a wParam of 0 carries
    // BN_CLICKED), so it takes the same path as the user's own. Posted messages are fetched before
    // timer messages, so ButtonPress stops the countdown before another tick can post again.
    if (pos > r.right) PostMessageA(Window, WM_COMMAND, 0, (LPARAM)AutoButton);
    HDC dc = GetDC(AutoButton);
    if (!dc) return;
    TButtonLook look = FocusedLook();
    PaintButton(look.Text, look.Face, &r, pos, dc, AutoButton, look.Shift);
    ReleaseDC(AutoButton, dc);
}

void TExceptionBox::CloseRequest() {
    int action = CrashReportSettings.focusButton;
    // If the focus button is a report button, or none is set, the mildest available action stands
    // in: continue, then close, then restart. With none of these buttons the request is dropped
    // and the box stays.
    if (action != caContinue && action != caRestart && action != caClose) {
        if (ContinueButton) action = caContinue;
        else if (CloseButton) action = caClose;
        else if (RestartButton) action = caRestart;
        else return;
    }
    // For example, with the focus on Mail and a disabled Continue button, the action first becomes
    // caContinue and here caClose.
    if (action == caContinue && !CanContinue) action = caClose;
    RunAction(action);
}

void TExceptionBox::ButtonPress(HWND control) {
    if (!control) return;
    bool known = false;
    for (HWND b : {MailButton, SaveButton, PrintButton, ShowButton, ContinueButton, RestartButton, CloseButton})
        if (b && b == control) known = true;
    // Enter reports whatever has the focus, and that may be no button of the box.
    if (!known) return;

    // Any press ends the countdown, even Save or Print: the user is there and decides. The repaint
    // removes the line from the button.
    if (CountdownStart != 0) {
        StopCountdown();
        InvalidateRect(AutoButton, nullptr, FALSE);
    }
    if (CrashReportSettings.buttonGlyphs) PressAnimation(control);

    if (control == ShowButton) RunAction(caShow);
    else if (control == CloseButton || (control == ContinueButton && !CanContinue)) RunAction(caClose);
    else if (control == RestartButton) RunAction(caRestart);
    else if (control == ContinueButton) RunAction(caContinue);
    else if (control == MailButton) RunAction(caMail);
    else if (control == SaveButton) RunAction(caSave);
    else if (control == PrintButton) RunAction(caPrint);
}

void TExceptionBox::RunAction(int action) {
    HCURSOR arrow = BoxArrowCursor();
    switch (action) {
    case caMail:
        if (BoxActions.Mail) BoxActions.Mail(Report, Screenshot, Window, false);
        SetCursor(arrow);
        break;
    case caSave:
        if (BoxActions.Save && BoxActions.Save(Report, Window, false)) {
            HWND button = SaveButton;
            SaveButton = nullptr;
            if (button) DestroyWindow(button);
            FocusAfterLoss();
            MessageBeep(MB_ICONASTERISK);
        } else {
            MessageBeep(0);
        }
        SetCursor(arrow);
        break;
    case caPrint:
        MessageBeep(BoxActions.Print && BoxActions.Print(Report, Window) ? MB_ICONASTERISK : 0);
        SetCursor(arrow);
        break;
    case caShow:
        ShowReport();
        break;
    case caContinue:
        DestroyWindow(Window);
        break;
    case caRestart:
        if (BoxActions.Restart) BoxActions.Restart();  // does not return
        [[fallthrough]];
    case caClose:
        if (BoxActions.Close) BoxActions.Close();  // does not return
        break;
    default:
        break;
    }
}

// The report into its field, once: its limit raised first, since an edit
// control created with more than 32 KB of text comes up empty under Wine,
// and a text set later is cut to the limit (mod 64 KB).
void TExceptionBox::FillReportField() {
    if (!ReportEdit || ReportFieldFilled) return;
    ReportFieldFilled = true;
    SendMessageA(ReportEdit, EM_SETLIMITTEXT, (WPARAM)Report.size() + 1, 0);
    SetWindowTextA(ReportEdit, Report.c_str());
}

void TExceptionBox::ShowReport() {
    if (CrashReportSettings.copyToClipboard) CopyTextToClipboard(Report);
    FillReportField();
    RECT wr;
    GetWindowRect(Window, &wr);
    int oldWidth = wr.right - wr.left;
    int width = Max(oldWidth, ExpandedWidth);
    int height = ExpandedHeight ? ExpandedHeight : wr.bottom - wr.top;
    SetWindowPos(Window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
    int change = width - oldWidth;
    if (change != 0)
        for (HWND b : {ContinueButton, RestartButton, CloseButton}) {
            if (!b) continue;
            WINDOWPLACEMENT wp = {};
            wp.length = sizeof wp;
            if (!GetWindowPlacement(b, &wp)) continue;
            SetWindowPos(b, nullptr, wp.rcNormalPosition.left + change, wp.rcNormalPosition.top, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
        }
    HWND button = ShowButton;
    ShowButton = nullptr;
    if (button) DestroyWindow(button);
    FocusAfterLoss();
    // The box has no WS_CLIPCHILDREN: its background, erased over the area it
    // grew by, would stay over the buttons moved there.
    RedrawWindow(Window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// ---- Message loop -------------------------------------------------------------

void TExceptionBox::RunMessageLoop() {
    MSG msg;
    // Tested after each message, because any handler may have destroyed the window.
    while (Window && IsWindow(Window)) {
        // No window filter: the thread's other windows must be served too, and a filter by window
        // would miss the quit message.
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            // The queue ends while the box still exists: it goes first, so
            // that nothing reaches it after it is released, and the quit
            // message is left for the thread's own loop.
            if (IsWindow(Window)) DestroyWindow(Window);
            if (got == 0) PostQuitMessage((int)msg.wParam);
            break;
        }
        // Caught before the dialog handling and for whichever window has the focus, so Escape
        // works inside the report text as well.
        if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && msg.wParam == VK_ESCAPE) {
            SendMessageA(Window, WM_CLOSE, 0, 0);
            continue;
        }
        // The box is no real dialog; this call gives it Tab, arrow and Enter handling. The report
        // text is exempt, so that those keys act in the text itself.
        if (msg.hwnd != ReportEdit && IsDialogMessageA(Window, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
