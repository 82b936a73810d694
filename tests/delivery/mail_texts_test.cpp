// The escapes and the recipient list helpers that every mail channel shares.
#include <gtest/gtest.h>

#include <string>

#include "delivery/MailTexts.h"

namespace {

// Checks the helpers that turn report text and recipients into mail fields, and then the mailto
// URL and command line made from such pieces. Tables set inputs beside exact results, and loops
// use EXPECT so that one failing row does not hide the next. Two tests walk through all 256
// character codes, which fixes the escape sets in both directions: nothing missing and nothing
// extra. The URL tests bring the parts together: separators, bare addresses and escaped subject
// and body.
TEST(EscapeText, MailtoSetEscapesWhatWouldChangeTheUrl) {
    struct {
        const char* Label;
        // A std::string and not a char pointer, so that the row with a null inside can give its
        // length and is not cut at that null.
        std::string Text;
        std::string Escaped;
    } cases[] = {
        {"blank and question mark", "a b?", "a%20b%3F"},
        {"line break", "a\r\nb", "a%0D%0Ab"},
        {"the ten codes", "\n\r \"#%+<>?", "%0A%0D%20%22%23%25%2B%3C%3E%3F"},
        {"ampersand and equals", "x&cc=evil@x.example&attach=c:\\a", "x%26cc%3Devil@x.example%26attach%3Dc:%5Ca"},
        {"control codes", std::string("\x01\x1f\x7f\t", 4), "%01%1F%7F%09"},
        {"nul", std::string("a\0b", 3), "a%00b"},
        {"accented letters pass", "Relat\xf3rio a\xe7\xe3o \x80", "Relat\xf3rio%20a\xe7\xe3o%20\x80"},
        {"plain text and punctuation pass", "az-AZ_09.,;:!@'()*/[]{}|~`$^", "az-AZ_09.,;:!@'()*/[]{}|~`$^"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeText(c.Text, MailtoEscapeSet, '%'), c.Escaped) << c.Label;
}

TEST(EscapeText, MailtoSetHoldsExactlyItsCodes) {
    for (int c = 0; c < 256; ++c) {
        // Line feed and carriage return are covered by c < 32, so the string lists just the eleven
        // printable codes. Codes from 128 up must not be in the set.
        bool expected = c < 32 || c == 127 || std::string(" \"#%+<>?&=\\").find((char)c) != std::string::npos;
        EXPECT_EQ(MailtoEscapeSet.Has((unsigned char)c), expected) << c;
    }
}

// A code outside the set becomes '=' and two upper-case hex digits, so the blank gives "=20" and
// 0xF3 gives "=F3".
TEST(EscapeText, HeaderSetKeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(EscapeText("Relat\xf3rio de", HeaderEscapeSet, '='), "Relat=F3rio=20de");
    int kept = 0;
    for (int c = 0; c < 256; ++c) {
        std::string one(1, (char)c);
        std::string out = EscapeText(one, HeaderEscapeSet, '=');
        if (out == one) {
            ++kept;
            EXPECT_TRUE(isalnum(c) && c < 128) << c;
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%02X", c);
            EXPECT_EQ(out, std::string("=") + hex) << c;
        }
    }
    // The loop alone would accept a letter that was escaped, as "=41" is correct hex for 'A'. The
    // count closes that gap: 26 + 26 letters and 10 digits.
    EXPECT_EQ(kept, 62);
}

TEST(FormatAddressList, SemicolonsBecomeCommasAndItemsAreCounted) {
    struct {
        std::string List;
        std::string Normalised;
        int Count;
    } cases[] = {
        {"a@x.example", "a@x.example", 1},
        {"a@x.example;b@y.example", "a@x.example,b@y.example", 2},
        {" a@x.example ; ;Suporte <b@y.example>, c@z.example;", "a@x.example,Suporte <b@y.example>,c@z.example", 3},
        {"", "", 0},
        {";,", "", 0},
    };
    for (auto& c : cases) {
        // FormatAddressList rewrites its argument in place, so it gets a copy and c.List stays as
        // it was for the failure message.
        std::string list = c.List;
        EXPECT_EQ(FormatAddressList(list), c.Count) << c.List;
        EXPECT_EQ(list, c.Normalised) << c.List;
    }
}

TEST(BracketAddress, BareAddressesGetBracketsDisplayNamesStayOnRequest) {
    struct {
        std::string Address;
        // When false, whatever stands before the bracketed address is dropped; when true, the
        // display name stays. A bare address gets its brackets either way.
        bool KeepWhole;
        std::string Result;
    } cases[] = {
        {"a@x.example", false, "<a@x.example>"},
        {"a@x.example", true, "<a@x.example>"},
        {"Suporte <a@x.example>", true, "Suporte <a@x.example>"},
        {"Suporte <a@x.example>", false, "<a@x.example>"},
        {"rezEzudar <a@x.example>", false, "<a@x.example>"},
        {"<a@x.example>", false, "<a@x.example>"},
        {"", false, "<>"},
    };
    for (const auto& c : cases) EXPECT_EQ(BracketAddress(c.Address, c.KeepWhole), c.Result) << c.Address;
}

}  // namespace

#include "delivery/MailChannels.h"

namespace {

TEST(MailtoUrl, BareAddressesAndEscapedSubjectAndBody) {
    EXPECT_EQ(MailtoUrl("a@x.example; Beto <b@y.example>", "a b", "l1\r\nR&D=1 a\xe7\xe3o"),
              "mailto:a@x.example,b@y.example?subject=a%20b&body=l1%0D%0AR%26D%3D1%20a\xe7\xe3o");
    // Without recipient or body the URL still has both fields, so its shape does not depend on
    // what is filled in.
    EXPECT_EQ(MailtoUrl("", "s", ""), "mailto:?subject=s&body=");
    // Report text cannot add fields of its own.
    EXPECT_EQ(MailtoUrl("a@x.example", "", "x&cc=c@evil.example&attach=c:\\boot.ini"),
              "mailto:a@x.example?subject=&body=x%26cc%3Dc@evil.example%26attach%3Dc:%5Cboot.ini");
    // An address with characters of the set is escaped too (but not its '@').
    EXPECT_EQ(MailtoUrl("\"a b\"@x.example?cc=y", "", ""), "mailto:%22a%20b%22@x.example%3Fcc%3Dy?subject=&body=");
}

TEST(CutCommandLine, NeverSplitsAnEscape) {
    const size_t limit = 32766;
    struct {
        const char* Label;
        // An escape at limit - 2 fills the last three places that are kept and survives whole. One
        // that starts at limit - 1 would lose its last digit, so the cut moves back to limit - 2.
        size_t PercentAt;  // 1-based position of a '%' escape start, 0 for none
        size_t Kept;
    } cases[] = {
        {"escape starts at the last character", limit, limit - 1},
        {"escape starts one before the last", limit - 1, limit - 2},
        {"escape ends at the last character", limit - 2, limit},
        {"no escape near the end", 0, limit},
    };
    for (const auto& c : cases) {
        std::string command(40000, 'a');
        // Three characters replace three, so the command stays 40000 long and above the limit.
        if (c.PercentAt) command.replace(c.PercentAt - 1, 3, "%0D");
        std::string cut = CutCommandLine(command);
        EXPECT_EQ(cut.size(), c.Kept) << c.Label;
        EXPECT_EQ(command.compare(0, cut.size(), cut), 0) << c.Label;
    }
    // A command of exactly the limit's length comes back unchanged.
    std::string shortCommand(limit, 'b');
    EXPECT_EQ(CutCommandLine(shortCommand), shortCommand);
}

}  // namespace
