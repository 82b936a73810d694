// Malformed form descriptions and missing resources: each raises EReadError
// whose message names the resource, the line and what is wrong.
#include <gtest/gtest.h>
#include "FormReader.h"
#include "test_forms.h"
#include "raised_message.h"

using namespace TestForms;

namespace {
// The comma operator runs DBClient_Initialization for its effect and leaves 0 as the value, so the
// class library is set up while the program's statics are initialised, ahead of the tests.
const int unitsReady = (DBClient_Initialization(), 0);
}  // namespace

// Every row is read into a fresh TForm and the whole message is compared, so a change in the
// wording, the quoted name or the line number fails that row.
TEST(FormErrors, TableOfMalformedDescriptions) {
    (void)unitsReady;
    // message holds only what follows "Form resource TESTFORM, "; label is printed when a row
    // fails.
    struct Case { const char* label; const char* text; const char* message; };
    const Case cases[] = {
        {"no end", "object f: TForm\n  Left = 1\n",
         "line 3: 'end' expected for 'f' (opened at line 1)"},
        {"not a form description", "form f: TForm\nend\n", "line 1: 'object' or 'inherited' expected, found 'form'"},
        {"missing colon", "object f TForm\nend\n", "line 1: ':' expected after 'f', found 'TForm'"},
        {"missing equals", "object f: TForm\n  Left 10\nend\n", "line 2: '=' expected after 'Left', found a number"},
        {"unterminated string", "object f: TForm\n  Caption = 'abc\nend\n", "line 2: unterminated string"},
        {"bad character code", "object f: TForm\n  Caption = #999\nend\n", "line 2: bad character code after '#'"},
        {"text after the end", "object f: TForm\nend\nend\n", "line 3: text after the final 'end': 'end'"},
        {"number out of range", "object f: TForm\n  Left = 99999999999\nend\n", "line 2: number out of range"},
        {"unknown class", "object f: TForm\n  object x: TFoo\n  end\nend\n", "line 2: unknown class 'TFoo'"},
        {"unknown property", "object f: TForm\n  object l: TLabel\n    Colour = 5\n  end\nend\n",
         "line 3: unknown property 'Colour' of TLabel l"},
        {"wrong kind of value", "object f: TForm\n\n  Width = 'wide'\nend\n",
         "line 3: property Width: a number expected, found a string"},
        {"not one of the names", "object f: TForm\n  object p: TPanel\n    Align = alMiddle\n  end\nend\n",
         "line 3: property Align: 'alMiddle' is not one of alNone, alTop, alBottom, alLeft, alRight, alClient"},
        {"no such method", "object f: TForm\n  OnCreate = FormCreate\nend\n",
         "line 2: property OnCreate: the form class TForm has no published method 'FormCreate'"},
        {"inherited component missing", "inherited f: TForm\n  inherited lblX: TLabel\n  end\nend\n",
         "line 2: inherited component 'lblX' is not in the base form"},
        {"field outside a dataset", "object f: TForm\n  object p: TPanel\n    object x: TStringField\n    end\n  end\nend\n",
         "line 3: a TStringField cannot be placed in TPanel p"},
        {"duplicate name", "object f: TForm\n  object a: TLabel\n  end\n  object A: TPanel\n  end\nend\n",
         "line 4: a component named 'A' already exists"},
        {"size of an integer field", "object f: TForm\n  object d: TClientDataSet\n    object i: TIntegerField\n      Size = 4\n    end\n  end\nend\n",
         "line 4: unknown property 'Size' of TIntegerField i"},
        {"string field size zero", "object f: TForm\n  object d: TClientDataSet\n    object s: TStringField\n      Size = 0\n    end\n  end\nend\n",
         "line 4: property Size: 0 is not between 1 and 8192"},
        {"class that is not the form's", "object f: TPanel\nend\n",
         "line 1: the class 'TPanel' is not TForm or one of its ancestors"},
        {"bad font style", "object f: TForm\n  Font.Style = [fsBold, fsWide]\nend\n",
         "line 2: property Font.Style: 'fsWide' is not a font style"},
    };
    // A form of its own for each row: whatever was read before the error would otherwise still be
    // there for the next one, and could raise a duplicate name instead of the expected message.
    for (const Case& c : cases) {
        Forms::TForm* form = System::Create<Forms::TForm>(nullptr);
        std::string text = c.text;
        // The reader takes a pointer and a length, and size() leaves out the closing null. The
        // last argument is the name that the message repeats.
        std::string got = RaisedMessage([&] { Classes_ReadComponentText(form, text.data(), text.size(), "TESTFORM"); });
        // A text that is accepted fails here as well, because RaisedMessage then gives "(nothing
        // raised)". EXPECT rather than ASSERT lets the loop free the form and go on to the other
        // rows.
        EXPECT_EQ(got, std::string("EReadError: Form resource TESTFORM, ") + c.message) << c.label;
        System::Free(form);
    }
}

TEST(FormErrors, WellFormedDescriptionReadsBack) {
    // The counterpart of the table: the same constructs, right.
    Forms::TForm* form = System::Create<Forms::TForm>(nullptr);
    // The caption joins several pieces: the doubled quote gives one quote, #233 is the character
    // \xe9, + appends ' ok', and the text from // to the end of the line is dropped. The result is
    // "it's \xe9 ok".
    std::string text =
        "object f: TForm\n  Caption = 'it''s '#233 + ' ok' // comment\n  Font.Style = [fsBold]\n"
        "  object p: TPanel\n    Align = alClient\n    object l: TLabel\n      Left = -4\n    end\n  end\nend\n";
    std::string got = RaisedMessage([&] { Classes_ReadComponentText(form, text.data(), text.size(), "GOOD"); });
    EXPECT_EQ(got, "(nothing raised)");
    EXPECT_EQ(form->Caption, "it's \xe9 ok");
    // A set with one style equals that style's constant, so a further style in the set would fail
    // the comparison.
    EXPECT_EQ(form->Font->Style, Graphics::fsBold);
    auto* l = Find<StdCtrls::TLabel>(form, "l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Left, -4);
    // The label is found from the form although it is nested in the panel: the form's component
    // list is flat, and the nesting shows only in the parent.
    EXPECT_EQ(l->GetParent(), Find<ExtCtrls::TPanel>(form, "p"));
    EXPECT_EQ(Find<ExtCtrls::TPanel>(form, "p")->Align, Controls::alClient);
    System::Free(form);
}

// CreateForm gets the address of the variable, and that variable is already set while a form is
// being built (TfrmTestDerived::FormCreate notes it). After a failure it has to be null, or the
// caller would keep a pointer to a form that was never finished.
TEST(FormErrors, MissingAndBrokenResourcesThroughCreateForm) {
    TfrmTestNoResource* none = nullptr;
    // The message includes the file name of the running program, so renaming the test executable
    // means changing this text.
    EXPECT_EQ(RaisedMessage([&] { Forms::Application->CreateForm(&none); }),
              "EReadError: Form resource TfrmTestNoResource not found in vcl_form_errors.exe");
    EXPECT_EQ(none, nullptr);
    TfrmTestBroken* broken = nullptr;
    EXPECT_EQ(RaisedMessage([&] { Forms::Application->CreateForm(&broken); }),
              "EReadError: Form resource TfrmTestBroken, line 4: property Left: a number expected, found a string");
    EXPECT_EQ(broken, nullptr);
    EXPECT_EQ(Forms::Application->MainForm, nullptr);   // a failed form does not become the main form
    // Neither failed form may stay behind in the application's component list. The other tests in
    // this program create their forms without an owner, so they add nothing to it.
    EXPECT_TRUE(Forms::Application->Components.empty());
}
