// verUduzore: letter case, searching, editing and lists.
#include <gtest/gtest.h>
#include <string>
#include "verUduzore.h"

using namespace verUduzore;

// Fixes the conventions of the text helpers: case mapping, searching, replacing, removing
// characters and splitting lists. Texts are single bytes in code page 1252, so accented letters
// appear as hex escapes. Positions count from 1 with 0 for no match, except in PosPChar, which
// works on raw buffers, counts from 0 and answers -1. The editing functions change the string they
// are given, so the tests work on copies.
TEST(UpChar, CodePage1252) {
    struct { unsigned char in, out; const char* label; } cases[] = {
        {'a', 'A', "a"}, {'z', 'Z', "z"}, {'A', 'A', "upper stays"}, {'0', '0', "digit"},
        {'`', '`', "before a"}, {'{', '{', "after z"},
        {0xE0, 0xC0, "a grave"}, {0xE7, 0xC7, "c cedilla"}, {0xE3, 0xC3, "a tilde"},
        {0xF5, 0xD5, "o tilde"}, {0xFE, 0xDE, "thorn"}, {0xF7, 0xF7, "division sign"},
        {0xDF, 0xDF, "sharp s"}, {0xB5, 0xB5, "micro"}, {0xFF, 0x9F, "y diaeresis"},
        {0x9A, 0x8A, "s caron"}, {0x9C, 0x8C, "oe"}, {0x9E, 0x8E, "z caron"},
        {0xC9, 0xC9, "E acute stays"}, {0x00, 0x00, "nul"}, {0xAA, 0xAA, "ordinal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<char>(c.out), UpChar(static_cast<char>(c.in))) << c.label;
    }
}

TEST(UpStr, TextsAndEquality) {
    EXPECT_EQ("RELAT\xd3RIO DE ERROS", UpStr("Relat\xf3rio de erros"));
    EXPECT_EQ("", UpStr(""));
    // The explicit length puts a zero byte inside the text; the letter behind it must still be
    // raised.
    EXPECT_EQ(std::string("A\0B", 3), UpStr(std::string("a\0b", 3)));
    EXPECT_TRUE(IsTextEqual("Exception", "EXCEPTION"));
    EXPECT_TRUE(IsTextEqual("a\xe7\xe3o", "A\xc7\xc3O"));
    EXPECT_TRUE(IsTextEqual("", ""));
    EXPECT_FALSE(IsTextEqual("abc", "abcd"));
    EXPECT_FALSE(IsTextEqual("abc", "abd"));
    EXPECT_FALSE(IsTextEqual("", "a"));
}

// Both from and to count from 1 and are inclusive, and a to of -1 means the end of the text.
struct PosCase { const char* label; const char* sub; const char* text; int from, to; int expected; };

TEST(PosStr, Table) {
    // An occurrence must lie wholly inside the range: "bc" in "abc" takes positions 2 and 3, so a
    // to of 2 finds nothing and a to of 3 finds it at 2. A from below 1 counts as 1, and an empty
    // sub is never found.
    const PosCase cases[] = {
        {"first", "%p", "a %p b %p", 1, -1, 3},
        {"to as 0xFFFFFFFF", "%p", "a %p b %p", 1, static_cast<int>(0xFFFFFFFFu), 3},
        {"from skips first", "%p", "a %p b %p", 4, -1, 8},
        {"from on occurrence", "%p", "a %p b %p", 3, -1, 3},
        {"at start", "ab", "abc", 1, -1, 1},
        {"at end", "bc", "abc", 1, -1, 2},
        {"whole text", "abc", "abc", 1, -1, 1},
        {"longer than text", "abcd", "abc", 1, -1, 0},
        {"none", "x", "abc", 1, -1, 0},
        {"empty sub", "", "abc", 1, -1, 0},
        {"empty text", "a", "", 1, -1, 0},
        {"from 0", "a", "abc", 0, -1, 1},
        {"from negative", "a", "abc", -7, -1, 1},
        {"from past end", "a", "abc", 4, -1, 0},
        {"from far past end", "a", "abc", 0x7FFFFFFF, -1, 0},
        {"to cuts occurrence", "bc", "abc", 1, 2, 0},
        {"to just holds it", "bc", "abc", 1, 3, 2},
        {"to past end", "bc", "abc", 1, 99, 2},
        {"to 0 is empty", "a", "abc", 1, 0, 0},
        {"to before from", "a", "aaa", 3, 2, 0},
        {"case significant", "AB", "ab", 1, -1, 0},
    };
    for (const PosCase& c : cases) EXPECT_EQ(c.expected, PosStr(c.sub, c.text, c.from, c.to)) << c.label;
}

TEST(PosText, IgnoresCase) {
    EXPECT_EQ(5, PosText("AUTH", "250-auth login", 1, -1));
    EXPECT_EQ(2, PosText("\xc7\xc3O", "a\xe7\xe3o", 1, -1));
    // The match begins at position 5, so a search from 6 has already passed it.
    EXPECT_EQ(0, PosText("auth", "250-auth login", 6, -1));
    EXPECT_EQ(0, PosText("", "abc", 1, -1));
    // PosTextIs1 asks whether the text begins with the first argument, ignoring case. An empty one
    // gives false, in line with PosText returning 0 for it.
    EXPECT_TRUE(PosTextIs1("250", "250 ok"));
    EXPECT_TRUE(PosTextIs1("ehlo", "EHLO x"));
    EXPECT_TRUE(PosTextIs1("abc", "abc"));
    EXPECT_FALSE(PosTextIs1("abcd", "abc"));
    EXPECT_FALSE(PosTextIs1("b", "abc"));
    EXPECT_FALSE(PosTextIs1("", "abc"));
    EXPECT_FALSE(PosTextIs1("a", ""));
}

TEST(PosPChar, Table) {
    const char buf[] = "data/hora : 1\r\ndata/hora : 2";
    // Leaves out the terminating zero, which sizeof counts. The first line is 13 characters plus
    // the line break, so the second "data/hora" starts at offset 15.
    const int len = sizeof buf - 1;
    const char* m = "data/hora";
    EXPECT_EQ(0, PosPChar(m, buf, 9, len, false, 0, -1));
    EXPECT_EQ(15, PosPChar(m, buf, 9, len, false, 1, -1));
    EXPECT_EQ(15, PosPChar(m, buf, 9, len, false, 15, -1));
    EXPECT_EQ(-1, PosPChar(m, buf, 9, len, false, 16, -1));
    EXPECT_EQ(-1, PosPChar("DATA", buf, 4, len, false, 0, -1));
    EXPECT_EQ(0, PosPChar("DATA", buf, 4, len, true, 0, -1));
    EXPECT_EQ(-1, PosPChar(m, buf, 9, len, false, 1, 22));   // second occurrence ends at 23
    EXPECT_EQ(15, PosPChar(m, buf, 9, len, false, 1, 23));
    EXPECT_EQ(-1, PosPChar(m, buf, 9, len, false, len, -1));
    // Adding the length 9 to this start would overflow an int, so the bounds check has to hold for
    // such a start too.
    EXPECT_EQ(-1, PosPChar(m, buf, 9, len, false, 0x7FFFFFFF, -1));
    // A negative start counts as 0, the beginning of the buffer.
    EXPECT_EQ(0, PosPChar(m, buf, 9, len, false, -3, -1));
    EXPECT_EQ(-1, PosPChar(m, buf, 0, len, false, 0, -1));
    EXPECT_EQ(-1, PosPChar(m, buf, 9, 0, false, 0, -1));
    EXPECT_EQ(-1, PosPChar(nullptr, buf, 9, len, false, 0, -1));
    EXPECT_EQ(-1, PosPChar(m, nullptr, 9, len, false, 0, -1));
    // At offset 1 the zero byte matches but the next byte is another zero, not 'b'; the match
    // comes at offset 2. A comparison that stopped at zero bytes would get this wrong.
    EXPECT_EQ(2, PosPChar("\0b", "a\0\0b", 2, 4, false, 0, -1));  // binary bytes compare too
}

TEST(PosChars, ForwardAndBackward) {
    const TCharSet seps("\\:");
    const std::string path = "C:\\dir\\app.exe";  // ':' at 2, '\' at 3 and 7
    // The order of the two ends sets the direction, with -1 standing for the last position in
    // either place. From 1 to -1 runs forward and finds the ':' at 2, while -1 to 1 runs backward
    // and finds the '\' at 7. A backward start beyond the text begins at its last character, but
    // when both ends lie beyond it nothing is found.
    struct { const char* label; int from, to, expected; } cases[] = {
        {"forward whole", 1, -1, 2},
        {"forward from 3", 3, -1, 3},
        {"forward from 4", 4, -1, 7},
        {"forward nothing after", 8, -1, 0},
        {"forward range excludes", 4, 6, 0},
        {"forward from 0", 0, -1, 2},
        {"forward from past end", 99, 120, 0},
        {"backward from end", static_cast<int>(path.size()), 1, 7},
        {"backward from -1", -1, 1, 7},
        {"backward from past end", 99, 1, 7},
        {"backward from 6", 6, 1, 3},
        {"backward stops at to", 6, 4, 0},
        {"backward to 0", 2, 0, 2},
        {"backward to past end", 200, 100, 0},
        {"single position hit", 7, 7, 7},
        {"single position miss", 8, 8, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, PosChars(seps, path, c.from, c.to)) << c.label;
    EXPECT_EQ(0, PosChars(seps, "", 1, -1));
    EXPECT_EQ(0, PosChars(seps, "", -1, 1));
    EXPECT_EQ(0, PosChars(TCharSet(), path, 1, -1));
    // The byte 0xE9 is negative where char is signed, so this also checks that set membership
    // works for the upper half of the code page.
    EXPECT_EQ(3, PosChars(TCharSet::Range(0x80, 0xFF), "ab\xe9", 1, -1));
}

TEST(CopyR, Table) {
    // Takes characters from the right end. A count above the length gives the whole text, and zero
    // or a negative count gives an empty one.
    EXPECT_EQ("xyz", CopyR("abcxyz", 3));
    EXPECT_EQ("abcxyz", CopyR("abcxyz", 6));
    EXPECT_EQ("abcxyz", CopyR("abcxyz", 100));
    EXPECT_EQ("", CopyR("abcxyz", 0));
    EXPECT_EQ("", CopyR("abcxyz", -1));
    EXPECT_EQ("", CopyR("", 3));
}

TEST(ReplaceStr, Table) {
    // The search goes on behind the inserted text and never looks into it: replacing "a" by "aa"
    // in "aa" gives "aaaa" and ends. Matches are taken from the left without overlap, so "aaa"
    // with "aa" replaced by "b" gives "ba".
    struct { const char* label; const char* text; const char* oldT; const char* newT; bool first, ignoreCase;
             const char* expected; bool replaced; } cases[] = {
        {"every", "a;b;c", ";", ",", false, false, "a,b,c", true},
        {"none", "abc", ";", ",", false, false, "abc", false},
        {"first only", "a;b;c", ";", ",", true, false, "a,b;c", true},
        {"longer new", "%1 and %1", "%1", "http://x", false, false, "http://x and http://x", true},
        {"to empty", "a%LF%b", "%LF%", "", false, false, "ab", true},
        {"new contains old", "aa", "a", "aa", false, false, "aaaa", true},
        {"overlapping", "aaa", "aa", "b", false, false, "ba", true},
        {"whole text", "abc", "abc", "", false, false, "", true},
        {"empty old", "abc", "", "x", false, false, "abc", false},
        {"empty text", "", "a", "x", false, false, "", false},
        {"case significant", "%AppName%", "%appname%", "Orq", false, false, "%AppName%", false},
        {"ignore case", "%AppName%.txt %APPNAME%", "%appname%", "Orq", false, true, "Orq.txt Orq", true},
        {"ignore case accents", "x\xc7\xc3Ox", "\xe7\xe3o", "-", false, true, "x-x", true},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        // Both functions edit t in place and return whether anything was replaced; the row checks
        // the two results separately.
        const bool r = c.ignoreCase ? ReplaceText(t, c.oldT, c.newT, c.first) : ReplaceStr(t, c.oldT, c.newT, c.first);
        EXPECT_EQ(c.expected, t) << c.label;
        EXPECT_EQ(c.replaced, r) << c.label;
    }
}

TEST(KillChars, ControlCodes) {
    // The literal is split after \x1f because a hex escape would otherwise take in the following
    // f. The length 13 carries the text past its zero byte.
    std::string t = std::string("a\rb\nc\td\0e\x1f" "f \x7f", 13);
    KillChars(t, TCharSet::Range(0, 31));
    // The blank is 32 and \x7f is 127, both outside the range 0 to 31, so they stay.
    EXPECT_EQ("abcdef \x7f", t);
    std::string none = "abc";
    KillChars(none, TCharSet("xyz"));
    EXPECT_EQ("abc", none);
    std::string all = "aaa";
    KillChars(all, TCharSet("a"));
    EXPECT_EQ("", all);
    std::string empty;
    KillChars(empty, TCharSet::Range(0, 255));
    EXPECT_EQ("", empty);
}

TEST(SubStrs, CanonicalFormCountAndItems) {
    // In the canonical form each item has lost the blanks, tabs and line breaks around it, empty
    // items are gone, and single separators stand between the rest. Blanks inside an item stay, as
    // in "C:\My Docs\r.txt".
    struct { const char* label; const char* list; char sep; const char* canonical; int count; } cases[] = {
        {"plain", "a@x,b@y", ',', "a@x,b@y", 2},
        {"blanks trimmed", "  a@x , b@y  ", ',', "a@x,b@y", 2},
        {"empty items dropped", ",,a,, ,b,", ',', "a,b", 2},
        {"inner blanks kept", "C:\\My Docs\\r.txt|x", '|', "C:\\My Docs\\r.txt|x", 2},
        {"tabs and line breaks", "\ta\r\n|\r\nb", '|', "a|b", 2},
        {"single", "only", ',', "only", 1},
        {"empty", "", ',', "", 0},
        {"only separators", ",,,", ',', "", 0},
        {"only blanks", "   ", ',', "", 0},
        {"other separator kept", "a;b,c", ',', "a;b,c", 2},
    };
    for (const auto& c : cases) {
        std::string l = c.list;
        // The raw list must already give the final count, so a caller need not run FormatSubStrs
        // before counting.
        EXPECT_EQ(c.count, SubStrCount(l, c.sep)) << c.label << " (before)";
        FormatSubStrs(l, c.sep);
        EXPECT_EQ(c.canonical, l) << c.label;
        EXPECT_EQ(c.count, SubStrCount(l, c.sep)) << c.label;
        // Items read from the raw and the canonical form are the same, and
        // joining them gives the canonical form back.
        std::string joined;
        for (int i = 1; i <= c.count; ++i) {
            EXPECT_EQ(SubStr(c.list, i, c.sep), SubStr(l, i, c.sep)) << c.label << " item " << i;
            // The separator goes before each item but the first, so none is left at either end.
            if (i > 1) joined += c.sep;
            joined += SubStr(l, i, c.sep);
        }
        EXPECT_EQ(l, joined) << c.label;
        // Items count from 1. Index 0, a negative index and one past the last item give an empty
        // text, which no real item can be, since empty items are dropped.
        EXPECT_EQ("", SubStr(l, 0, c.sep)) << c.label;
        EXPECT_EQ("", SubStr(l, c.count + 1, c.sep)) << c.label;
        EXPECT_EQ("", SubStr(l, -1, c.sep)) << c.label;
    }
    // The middle item holds only a blank and is not counted, so the second item is "b@y".
    EXPECT_EQ("b@y", SubStr(" a@x ; ;b@y;", 2, ';'));
}
