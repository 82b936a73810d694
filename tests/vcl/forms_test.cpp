// Forms built from their resources (a base form and an inherited one), event
// binding to the most derived method, exceptions from handlers, activation,
// the application's window and the two exported routines.
#include <gtest/gtest.h>
#include "FormReader.h"
#include "test_forms.h"

using namespace TestForms;

// Sizes compared and printed by the tests (found by argument lookup: SIZE is a global type).
bool operator==(const SIZE& a, const SIZE& b) { return a.cx == b.cx && a.cy == b.cy; }
// Used by the test library to print a mismatch, as in 70x13.
std::ostream& operator<<(std::ostream& o, const SIZE& s) { return o << s.cx << "x" << s.cy; }
// The right and bottom edges lie just outside the rectangle, so plain differences give the size:
// 100 to 170 is 70 wide.
SIZE Extent(const RECT& r) { return SIZE{r.right - r.left, r.bottom - r.top}; }

namespace {
// The unit table's work, once for the test program.
const int unitsReady = (DBClient_Initialization(), 0);

// The buffer starts empty, so a window without text gives an empty string; a text over 511
// characters would be cut.
std::string WindowText(HWND h) {
    char b[512] = "";
    GetWindowTextA(h, b, sizeof b);
    return b;
}
// The size a text takes in the font of a window.
SIZE TextExtent(HWND h, const std::string& text) {
    HDC dc = GetDC(h);
    // A fresh device context has the system's default font, so the window's own font is selected
    // first; otherwise the size would be that of another font.
    HGDIOBJ old = SelectObject(dc, (HGDIOBJ)SendMessageA(h, WM_GETFONT, 0, 0));
    RECT r = {0, 0, 0, 0};
    // DT_CALCRECT only measures and widens r to fit. Without DT_SINGLELINE a line break starts a
    // new line, so a text of two lines gives the width of the longer one and the height of both.
    DrawTextA(dc, text.c_str(), (int)text.size(), &r, DT_CALCRECT | DT_EXPANDTABS);
    // The old font goes back before the context is released, since the selected one belongs to the
    // window.
    SelectObject(dc, old);
    ReleaseDC(h, dc);
    // r began at 0, 0, so its right and bottom edges are the width and the height.
    return SIZE{r.right, r.bottom};
}
std::string WindowClass(HWND h) {
    char b[256] = "";
    GetClassNameA(h, b, sizeof b);
    return b;
}
RECT ChildRect(HWND child) {   // in the parent's client coordinates
    RECT r;
    GetWindowRect(child, &r);
    // The null source window stands for screen coordinates. The rectangle is passed as two points,
    // its top left and bottom right corners, hence the count of 2.
    MapWindowPoints(nullptr, GetParent(child), (POINT*)&r, 2);
    return r;
}

// What OnException saw.
std::string seen;
System::TObject* seenSender;
// OnException is a pair of Code and Data. The unnamed first argument takes the place of the object
// a method would have; SetUp leaves Data null, so the results go to globals. Texts are appended,
// which lets a test see whether a second exception arrived.
void REG NoteException(void*, System::TObject* sender, Sysutils::Exception* e) {
    seen += e->ClassName() + ": " + e->Message + ";";
    seenSender = sender;
}

// CreateForm, with a failure (not a crash) when it raises.
template <class T> T* Make(T** variable) {
    // A raised exception becomes a recorded test failure, so callers only have to stop when they
    // get null. An object that is not an Exception is reported by its class name with an empty
    // message.
    System::TryExcept([&] { Forms::Application->CreateForm(variable); }, [&](System::TObject* e) {
        auto* x = System::As<Sysutils::Exception>(e);
        ADD_FAILURE() << "CreateForm raised " << e->ClassName() << ": " << (x ? x->Message : std::string());
    });
    return *variable;
}

struct Forms_ : ::testing::Test {
    // trail, seen and activations are globals shared by all the tests, and several comparisons
    // need them to start empty. lastSender and seenSender are not reset, so they mean something
    // only after an event in the same test.
    void SetUp() override {
        (void)unitsReady;
        trail.clear();
        seen.clear();
        activations = 0;
        Forms::Application->OnException.Code = &NoteException;
        Forms::Application->OnException.Data = nullptr;
    }
    // Runs after a failed ASSERT too, so neither the form nor the handler reaches the next test.
    // The variable is cleared because the next TearDown frees it again, even when that test made
    // no form; a second form must be freed by the test that made it.
    void TearDown() override {
        System::Free(frmTestDerived);
        frmTestDerived = nullptr;
        Forms::Application->OnException = Forms::TExceptionEvent();
    }
};
}  // namespace

TEST_F(Forms_, InheritedFormHasItsBaseComponentsWithItsOwnValuesOnTop) {
    // Make has already recorded the failure, so a plain return is enough.
    if (!Make(&frmTestDerived)) return;
    TfrmTestDerived* f = frmTestDerived;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Forms::Application->MainForm, f);
    EXPECT_EQ(f->ClassName(), "TfrmTestDerived");
    EXPECT_TRUE(System::Is<TfrmTestBase>(f));
    EXPECT_EQ(f->Name, "frmTestDerived");

    HWND h = f->Handle;
    ASSERT_TRUE(IsWindow(h));
    EXPECT_EQ(WindowClass(h), "TfrmTestDerived");
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, 415);   // the descendant's value
    EXPECT_EQ(r.top, 80);     // the base form's value
    EXPECT_EQ(r.right - r.left, 531);
    EXPECT_EQ(r.bottom - r.top, 300);
    EXPECT_EQ(f->PixelsPerInch, 96);
    EXPECT_EQ(f->TextHeight, 13);
    // The base resource binds OnCreate to FormCreate: the descendant's runs, and calls the base one.
    EXPECT_EQ(trail, "base create;derived create (variable set);");
    // Two handlers set the caption in turn: the base FormCreate writes "set by base", then the
    // derived one writes "Orquelia", so the last one shows.
    EXPECT_EQ(WindowText(h), "Orquelia");
    // A form is a top-level window: the application's window is its owner, not its parent.
    EXPECT_EQ(GetWindow(h, GW_OWNER), Forms::Application->Handle);

    auto* lbl = Find<StdCtrls::TLabel>(f, "lblCode");
    ASSERT_NE(lbl, nullptr);
    EXPECT_EQ(lbl->GetParent(), f);
    // Compared without regard to case, because Windows reports its own classes in its own
    // spelling, such as "Static".
    EXPECT_TRUE(Classes::SameName(WindowClass(lbl->Handle), "STATIC")) << WindowClass(lbl->Handle);
    EXPECT_EQ(GetParent(lbl->Handle), h);
    EXPECT_EQ(WindowText(lbl->Handle), "ORQ00000");
    RECT lr = ChildRect(lbl->Handle);
    EXPECT_EQ(lr.left, 8);
    EXPECT_EQ(lr.top, 60);
    // AutoSize: the text's own width in the label's font, not the streamed 52.
    EXPECT_EQ(Extent(lr), TextExtent(lbl->Handle, "ORQ00000"));

    RECT client;
    GetClientRect(h, &client);
    auto* top = Find<ExtCtrls::TPanel>(f, "panTop");
    auto* status = Find<ExtCtrls::TPanel>(f, "panStatus");
    ASSERT_TRUE(top && status);
    // Both rectangles are in the form's client coordinates, which leave out the caption and the
    // menu bar. The top panel therefore starts at 0, and the status panel ends exactly at the
    // client's bottom edge.
    RECT tr = ChildRect(top->Handle), sr = ChildRect(status->Handle);
    EXPECT_EQ(tr.left, 0);
    EXPECT_EQ(tr.top, 0);
    EXPECT_EQ(tr.right, client.right);
    EXPECT_EQ(tr.bottom, 40);
    EXPECT_EQ(sr.top, client.bottom - 20);
    EXPECT_EQ(sr.bottom, client.bottom);
    EXPECT_EQ(WindowText(status->Handle), "Rel\xf3rio");

    auto* tbr = Find<ComCtrls::TToolBar>(f, "tbrTools");
    ASSERT_NE(tbr, nullptr);
    EXPECT_EQ(tbr->GetParent(), top);
    EXPECT_EQ(GetParent(tbr->Handle), top->Handle);
    EXPECT_EQ(ChildRect(tbr->Handle).right - ChildRect(tbr->Handle).left, 504);
    const char* buttons[] = {"btnRaise", "btnAbort"};
    const char* captions[] = {"Raise", "Abort"};
    for (int i = 0; i < 2; ++i) {
        auto* b = Find<ComCtrls::TToolButton>(f, buttons[i]);
        ASSERT_NE(b, nullptr) << buttons[i];
        EXPECT_TRUE(Classes::SameName(WindowClass(b->Handle), "BUTTON"));
        EXPECT_EQ(GetParent(b->Handle), tbr->Handle);
        EXPECT_EQ(WindowText(b->Handle), captions[i]);
        // Relative to the tool bar, so the buttons stand at 0 and 23.
        EXPECT_EQ(ChildRect(b->Handle).left, 23 * i);
    }

    HMENU bar = GetMenu(h);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(GetMenuItemCount(bar), 1);
    char text[64] = "";
    // MF_BYPOSITION makes 0 a position instead of a command number. The text comes back with the &
    // that marks its access key.
    GetMenuStringA(bar, 0, text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, "&Arquivo");
    GetMenuStringA(GetSubMenu(bar, 0), 0, text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, "Sai&r");
}

TEST_F(Forms_, LabelsWithAutoSizeFitTheirTextAsItChanges) {
    auto* f = Make(&frmTestDerived);
    ASSERT_NE(f, nullptr);
    // In the texts the literal is split after \xf3, because the d of "digo" is a hexadecimal digit
    // and would be taken as part of the character code.
    struct Case {
        const char* what;
        bool autoSize;
        StdCtrls::TAlignment alignment;
        const char* text;
    } cases[] = {
        {"left, a long text grows", true, StdCtrls::taLeftJustify, "C\xf3" "digo da tela muito mais largo que o campo"},
        {"left, a short text shrinks", true, StdCtrls::taLeftJustify, "ab"},
        {"two lines", true, StdCtrls::taLeftJustify, "primeira\r\nsegunda linha"},
        {"empty text keeps a line's height", true, StdCtrls::taLeftJustify, ""},
        {"right-justified keeps its right edge", true, StdCtrls::taRightJustify, "C\xf3" "digo mais longo"},
        {"without AutoSize the size stays", false, StdCtrls::taLeftJustify, "C\xf3" "digo mais longo que o campo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The form owns the label, but each pass frees it at the end, so the next one starts with
        // no label left at the same place.
        auto* l = System::Create<StdCtrls::TLabel>(static_cast<Classes::TComponent*>(f));
        l->AutoSize = c.autoSize;
        l->Alignment = c.alignment;
        l->Left = 100;
        l->Top = 200;
        l->Width = 70;
        l->Height = 13;
        l->Caption = "inicial";
        // The fields above are set while there is no window, and the window is then made from
        // them. The parent comes first because a child window needs its parent's window to be
        // created in.
        Controls_TControl_SetParent(l, f);
        Controls_TControl_HandleNeeded(l);
        ASSERT_NE(l->Handle, nullptr);
        const SIZE fixed = {70, 13};
        // With AutoSize the 70 by 13 set above gives way to the size of "inicial" as soon as the
        // window is made; without it they stand.
        const SIZE first = c.autoSize ? TextExtent(l->Handle, "inicial") : fixed;
        RECT r = ChildRect(l->Handle);
        EXPECT_EQ(Extent(r), first) << "when the window is made";
        // Taken from the window instead of assuming 100 + 70 = 170, since the first fit may
        // already have changed the size.
        const int right = r.right;
        l->SetCaption(c.text);
        // Empty text is measured as one space, so the label must keep a line's height and the
        // width of that space.
        const SIZE then = !c.autoSize ? fixed : TextExtent(l->Handle, *c.text ? c.text : " ");
        r = ChildRect(l->Handle);
        EXPECT_EQ(Extent(r), then) << "after the text changed";
        // Width and Height must follow a resize that the label made itself, or later layout would
        // work with old numbers.
        EXPECT_EQ(Extent(RECT{0, 0, l->Width, l->Height}), then) << "the fields follow the window";
        // A right-justified label grows to the left from a fixed right edge; the others keep their
        // left edge at 100.
        if (c.alignment == StdCtrls::taRightJustify) EXPECT_EQ(r.right, right);
        else EXPECT_EQ(r.left, 100);
        EXPECT_EQ(r.top, 200);
        System::Free(l);
    }
}

TEST_F(Forms_, DatasetFieldsComeInDeclaredOrderAcrossBaseAndDescendant) {
    if (!Make(&frmTestDerived)) return;
    auto* cds = Find<DBClient::TClientDataSet>(frmTestDerived, "cdsItems");
    ASSERT_NE(cds, nullptr);
    // The base form alone has true here, as BaseFormAloneKeepsItsOwnValuesAndHandlers checks, so
    // false shows that the descendant's value replaced it on an inherited component.
    EXPECT_FALSE(cds->FetchOnDemand);
    struct Want { const char* component; const char* field; System::TClass cls; int size; };
    // The base form's dataset has one field on its own; the descendant brings the total to four.
    // Fields of a class without a size of its own report 0.
    const Want want[] = {
        {"cdsItemsCODE", "CODE", DB_TStringField, 20},   // the string field's default size
        {"cdsItemsNAME", "NAME", DB_TStringField, 80},
        {"cdsItemsLEVEL", "LEVEL", DB_TIntegerField, 0},
        {"cdsItemsPICTURE", "PICTURE", DB_TGraphicField, 0},
    };
    // ASSERT, because the loop below indexes four fields.
    ASSERT_EQ(cds->FieldCount(), 4);
    for (int i = 0; i < 4; ++i) {
        DB::TField* fld = cds->Fields[i];
        EXPECT_EQ(fld->Name, want[i].component);
        EXPECT_EQ(fld->FieldName, want[i].field);
        // Compares the class itself, so a field of a descendant class would fail.
        EXPECT_EQ(fld->ClassType, want[i].cls) << fld->ClassName();
        EXPECT_EQ(fld->Size, want[i].size) << want[i].field;
        EXPECT_EQ(fld->Index, i);
        // The form owns the fields, not the dataset, which is why FindComponent on the form finds
        // them by component name.
        EXPECT_EQ(fld->Owner, frmTestDerived);
        EXPECT_EQ(frmTestDerived->FindComponent(want[i].component), fld);
    }
}

TEST_F(Forms_, BaseFormAloneKeepsItsOwnValuesAndHandlers) {
    // A local variable, since TearDown frees only frmTestDerived; the test frees this form itself.
    TfrmTestBase* base = nullptr;
    Make(&base);
    ASSERT_NE(base, nullptr);
    // An exact match: creating the base form must not run the descendant's FormCreate.
    EXPECT_EQ(trail, "base create;");
    EXPECT_EQ(lastSender, base);
    // FormCreate runs after the resource has been read, so its caption is the one that stays.
    EXPECT_EQ(WindowText(base->Handle), "set by base");
    RECT r;
    GetWindowRect(base->Handle, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right - r.left, 400);
    auto* cds = Find<DBClient::TClientDataSet>(base, "cdsItems");
    ASSERT_NE(cds, nullptr);
    EXPECT_TRUE(cds->FetchOnDemand);
    EXPECT_EQ(cds->FieldCount(), 1);
    EXPECT_EQ(Find<StdCtrls::TLabel>(base, "lblCode")->GetCaption(), "BASE0000");
    System::Free(base);
}

TEST_F(Forms_, ExceptionInAHandlerReachesHandleExceptionAndAbortIsDropped) {
    if (!Make(&frmTestDerived)) return;
    auto* tbr = Find<ComCtrls::TToolBar>(frmTestDerived, "tbrTools");
    auto* raiser = Find<ComCtrls::TToolButton>(frmTestDerived, "btnRaise");
    auto* aborter = Find<ComCtrls::TToolButton>(frmTestDerived, "btnAbort");
    ASSERT_TRUE(tbr && raiser && aborter);
    // A button's click reaches its tool bar as WM_COMMAND, as from the system.
    SendMessageA(tbr->Handle, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), (LPARAM)raiser->Handle);
    // "raise click;" has 12 characters. Only the end is compared, because trail already holds the
    // entries from creating the form.
    EXPECT_EQ(trail.substr(trail.size() - 12), "raise click;");
    EXPECT_EQ(lastSender, raiser);
    EXPECT_EQ(seen, "Exception: button failed;");
    EXPECT_EQ(seenSender, tbr);   // the control whose window procedure caught it
    SendMessageA(tbr->Handle, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), (LPARAM)aborter->Handle);
    // Shows that the handler did run, so the unchanged text below comes from EAbort being dropped
    // and not from a lost click.
    EXPECT_NE(trail.find("abort click;"), std::string::npos);
    EXPECT_EQ(seen, "Exception: button failed;");   // EAbort: nothing more
    // The window goes on working after both.
    SendMessageA(tbr->Handle, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), (LPARAM)raiser->Handle);
    EXPECT_EQ(seen, "Exception: button failed;Exception: button failed;");
    // Nothing may stay on the raise list once the handlers are done, whether the exception was
    // shown or dropped.
    EXPECT_EQ(System_RaiseList(), nullptr);
}

TEST_F(Forms_, ExportedNamesAreTheRoutinesWithTheRegisterConvention) {
    // Finds the library only if it is already loaded, and adds no reference, so there is nothing
    // to release.
    HMODULE vcl = GetModuleHandleA("_vcl.bpl");
    ASSERT_NE(vcl, nullptr);
    struct Case { const char* exported; const char* plain; };
    // In the decorated names qqr marks the register convention, p a pointer, and the number is the
    // length of the type name after it: "System@TObject" has 14 characters, "Sysutils@Exception"
    // 18.
    const Case cases[] = {
        {"@Forms@TApplication@HandleException$qqrp14System@TObject", "Forms_TApplication_HandleException"},
        {"@Forms@TApplication@ShowException$qqrp18Sysutils@Exception", "Forms_TApplication_ShowException"},
    };
    for (const Case& c : cases) {
        FARPROC p = GetProcAddress(vcl, c.exported);
        EXPECT_NE(p, nullptr) << c.exported;
        // Both names must lead to the same address, so the decorated one is an alias and not a
        // second routine.
        EXPECT_EQ(p, GetProcAddress(vcl, c.plain)) << c.exported;
    }
    // The type has to carry REG: with another convention the routine would look for its two
    // arguments in the wrong places.
    typedef void (REG *THandle)(Forms::TApplication*, System::TObject*);
    auto handle = (THandle)(void*)GetProcAddress(vcl, cases[0].exported);
    ASSERT_NE(handle, nullptr);
    System::TObject* sender = Forms::Application;
    // HandleException gets only the sender and finds the exception itself, so it is called from
    // the except part, while the exception is still being handled.
    System::TryExcept([] { Sysutils::RaiseNew<Sysutils::Exception>("through the export"); },
                      [&](System::TObject*) { handle(Forms::Application, sender); });
    EXPECT_EQ(seen, "Exception: through the export;");
    EXPECT_EQ(seenSender, sender);
    // Outside an except part there is nothing to handle.
    handle(Forms::Application, sender);
    EXPECT_EQ(seen, "Exception: through the export;");
}

TEST_F(Forms_, OnActivateFiresAgainAfterAnotherWindowWasActive) {
    if (!Make(&frmTestDerived)) return;
    frmTestDerived->Show();
    SetActiveWindow(frmTestDerived->Handle);
    // Show may activate the form before SetActiveWindow does, so the count so far is taken as a
    // base and only has to be at least 1.
    int first = activations;
    EXPECT_GE(first, 1);
    // Made by the same thread, because SetActiveWindow works only on windows of the calling
    // thread.
    HWND other = CreateWindowExA(0, "STATIC", "other", WS_POPUP | WS_VISIBLE | WS_CAPTION, 10, 10, 100, 60,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    SetActiveWindow(other);
    EXPECT_EQ(GetActiveWindow(), other);
    EXPECT_FALSE(frmTestDerived->Active);
    SetActiveWindow(frmTestDerived->Handle);
    EXPECT_TRUE(frmTestDerived->Active);
    // Coming back must fire the event exactly once.
    EXPECT_EQ(activations, first + 1);
    // The derived handler calls the base one before adding its own entry, so the two stand side by
    // side in this order.
    EXPECT_NE(trail.find("base activate;derived activate;"), std::string::npos);
    DestroyWindow(other);
}

TEST_F(Forms_, TitleIsTheTextOfTheApplicationWindowThatOwnsTheForms) {
    Forms::Application->SetTitle("Orquelia teste \xe7");
    EXPECT_EQ(WindowText(Forms::Application->Handle), "Orquelia teste \xe7");
    EXPECT_EQ(WindowClass(Forms::Application->Handle), "TApplication");
    Forms::Application->HelpFile = "OrqHelp.hlp";
    std::string path = Forms_TApplication_HelpFilePath(Forms::Application);
    // "\OrqHelp.hlp" has 12 characters with its backslash. HelpFile was given without a folder, so
    // the backslash here and the colon below show that a full path with a drive was built.
    EXPECT_EQ(path.substr(path.size() - 12), "\\OrqHelp.hlp");
    EXPECT_NE(path.find(":"), std::string::npos);
}

TEST_F(Forms_, MenuItemOfASecondFormRunsItsHandlerAndClosingHidesIt) {
    if (!Make(&frmTestDerived)) return;
    TfrmTestBase* second = nullptr;
    // Created after frmTestDerived, so it does not become the main form; closing it must therefore
    // leave the application running.
    Make(&second);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Forms::Application->MainForm, frmTestDerived);
    second->Show();
    EXPECT_TRUE(IsWindowVisible(second->Handle));
    // The command number is read from the menu by position, so the test does not depend on how
    // numbers are given out.
    UINT id = GetMenuItemID(GetSubMenu(GetMenu(second->Handle), 0), 0);
    // A menu choice arrives with a zero high word and no window handle, unlike the button clicks
    // above, which carry BN_CLICKED and the button's handle.
    SendMessageA(second->Handle, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    EXPECT_NE(trail.find("quit click;"), std::string::npos);
    EXPECT_FALSE(IsWindowVisible(second->Handle));   // not the main form: hidden, the application goes on
    EXPECT_FALSE(Forms::Application->Terminated);
    System::Free(second);
}
