// The exception box: the crash reporter's own window that tells the user
// about an exception or a hang, shows the report on request and carries out
// the chosen action (continue, restart, close, show, save, print, mail).
// Plain Win32 windows; the buttons are owner-drawn with glyphs when
// buttonGlyphs is on. Runs on the thread that presents the report.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

#include "box/BoxLayout.h"
#include "box/BoxResources.h"
#include "box/ButtonPainting.h"

namespace System { struct TObject; }

// Makes once, off the crash path, what the first box of a process would make
// as it opens (its window class, the fonts' faces and glyphs, the controls'
// first windows), so that the first box opens as fast as the next. The
// handling thread calls it before it waits for its first request: never
// while threads are frozen. Without a display it does nothing. Never raises.
void PrepareBoxWindows();

class TExceptionBox {
public:
    // Stores the arguments; nothing is created yet (Open does that).
    TExceptionBox(bool frozen, System::TObject* exceptObject, void* exceptAddr, const std::string& report,
                  const std::string& screenshot, bool canContinue);
    // Releases the window procedure stub, puts MemDC's old bitmap and font
    // back and deletes the bitmap, the fonts and MemDC. It does not destroy
    // the window: the caller does that first if it still exists.
    virtual ~TExceptionBox();

    // Lays out (BoxLayout.h), creates and shows the box (centred, topmost,
    // with its beep);
    // for a hang, asks the main thread to answer it. False when the window
    // could not be made.
    bool Open();
    // Runs the box's messages until its window is gone (or the thread's
    // message queue ends: the window is then destroyed and the quit message
    // posted again).
    void RunMessageLoop();
    LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Called by Open after each of its steps with the step's name ("window",
    // "fonts and measures", "buttons and first focus", "message and report
    // field", "placement", "beep", "show and activation"), when set: the
    // bench of the first box times the steps. Nil in the program.
    static void (*OpenStageProbe)(const char* stage);

    // ---- Painting (BoxPainting.cpp) ----
    // Paints button in MemDC (face, countdown line, glyph, caption) and copies
    // it to target. rect: nullptr for the button's client rectangle;
    // countdownPos -1: computed from the countdown's start.
    void PaintButton(COLORREF text, COLORREF face, const RECT* rect, int countdownPos, HDC target, HWND button,
                     uint32_t shift);
    // Fades button from look a to look b in eight steps of 10 ms.
    void AnimateButton(TButtonLook a, TButtonLook b, HWND button, HDC dc);
    // Draws the glyph of button's action from module into MemDC at (3, 3),
    // blended over face. False when module has no usable glyph of that name.
    bool DrawGlyph(HMODULE module, HWND button, COLORREF face);
    // The caption's width in CaptionFont plus extra; 0 for an empty caption.
    int GetButtonWidth(const std::string& caption, int extra);
    // WM_DRAWITEM of the icon and the buttons.
    void DrawItem(const DRAWITEMSTRUCT* item);
    // What a pressed button shows before its action runs.
    void PressAnimation(HWND button);

    // Members, in this order (the painting routines read and write them).
    void* WndProcStub = nullptr;
    HDC MemDC = nullptr;
    HBITMAP GlyphBitmap = nullptr;
    HFONT CaptionFont = nullptr;
    HFONT ReportFont = nullptr;
    HGDIOBJ OldBitmap = nullptr, OldFont = nullptr;
    HWND Window = nullptr;
    HWND ReportEdit = nullptr;
    bool ReportFieldFilled = false;  // the report is in ReportEdit (it is filled when shown)
    HWND MailButton = nullptr, SaveButton = nullptr, PrintButton = nullptr, ShowButton = nullptr,
         CloseButton = nullptr, RestartButton = nullptr, ContinueButton = nullptr;
    HWND AutoButton = nullptr;
    DWORD LastAnimationTick = 0;
    int ExpandedHeight = 0;
    bool Frozen;
    System::TObject* ExceptObject;
    void* ExceptAddr;
    std::string Report;
    std::string Screenshot;
    bool CanContinue;
    DWORD CountdownStart = 0;
    UINT_PTR CountdownTimer = 0;
    int CountdownPos = 0;
    HICON BigIcon = nullptr;
    HWND IconControl = nullptr;
    // The button that had the focus when the box was last deactivated.
    HWND SavedFocus = nullptr;

private:
    static LRESULT __stdcall StubEntry(TExceptionBox* self, HWND window, UINT message, WPARAM wParam,
                                       LPARAM lParam);
    HWND CreatePart(const TBoxWindow& w, const char* windowClass, const char* text, HWND parent);
    HWND CreateButton(const TBoxWindow& w, const std::string& caption);
    void CreateBoxWindows(const TBoxLayout& l, const std::string& message, const std::string* captions);
    void ButtonPress(HWND control);
    void StopCountdown();
    void CountdownStep();
    void CloseRequest();
    void RunAction(int action);
    void ShowReport();
    void FillReportField();
    void FocusAfterLoss();
    void RestoreFocus();
    HWND FocusButtonWindow() const;
    HWND FirstButton() const;
};
