// The SMTP client's texts without a socket: replies read from received
// bytes, the date, the subject, the body's transparency and the message.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "delivery/SmtpText.h"

namespace {

// Checks the text side of an SMTP client against fixed inputs: received bytes go in and a scan
// result comes out, or mail fields go in and the exact wire text comes out. The reply tests feed
// ScanSmtpReply whole, cut, mutated and oversized replies, since a socket may deliver a reply in
// pieces. The builders for date, subject, body and headers are tested singly, then together
// through SmtpWriteMessage, which sends into a TTextSink that collects the text or fails at a
// chosen piece. Tests with attachments use the TempFiles fixture, which creates real files and
// removes them afterwards.
struct TReplyCase {
    const char* Label;
    std::string Bytes;
    // The three-digit code the caller waits for. A reply with another code can still be
    // srComplete; it only clears CodeMatches.
    const char* Expected;
    TSmtpReplyState State;
    size_t Length;  // of a complete reply
    // False as soon as one line carries another code: "250-a" followed by "550 b" is a complete
    // reply of 14 bytes that does not match 250.
    bool CodeMatches;
    // Set when LOGIN stands as a whole word on a line that starts with AUTH, in either case, after
    // a blank or an equals sign. "AUTH LOGINX" and "X-AUTH LOGIN" do not count.
    bool AuthLogin;
};

TEST(ScanSmtpReply, ReadsWholeRepliesLineByLine) {
    // Uses the "AUTH=LOGIN" spelling, so the table covers the equals sign as well as the blank
    // after AUTH. The expected length is taken from the string itself.
    const std::string ehlo = "250-mx.example Hello\r\n250-SIZE 1000\r\n250-AUTH=LOGIN PLAIN\r\n250 HELP\r\n";
    const std::vector<TReplyCase> cases = {
        {"one line", "220 ready\r\n", "220", srComplete, 11, true, false},
        {"bare code line", "250\r\n", "250", srComplete, 5, true, false},
        {"other code", "554 no\r\n", "220", srComplete, 8, false, false},
        {"multi-line EHLO", ehlo, "250", srComplete, ehlo.size(), true, true},
        {"bytes after the reply stay", "250 ok\r\n221 bye\r\n", "250", srComplete, 8, true, false},
        {"a line cut inside", "250-mx.example He", "250", srIncomplete, 0, false, false},
        {"cut after a continuation line", "250-mx.example\r\n250-SIZ", "250", srIncomplete, 0, false, false},
        {"CR without LF yet", "220 ready\r", "220", srIncomplete, 0, false, false},
        {"nothing yet", "", "220", srIncomplete, 0, false, false},
        {"continuation line with another code", "250-a\r\n550 b\r\n", "250", srComplete, 14, false, false},
        {"no code", "hello\r\n", "220", srBroken, 0, false, false},
        {"short line", "25\r\n", "250", srBroken, 0, false, false},
        {"AUTH PLAIN LOGIN", "250-x\r\n250 AUTH PLAIN LOGIN\r\n", "250", srComplete, 29, true, true},
        {"AUTH PLAIN only", "250-x\r\n250 AUTH PLAIN\r\n", "250", srComplete, 23, true, false},
        {"AUTH LOGINX is not LOGIN", "250 AUTH LOGINX\r\n", "250", srComplete, 17, true, false},
        {"auth in lower case", "250 auth login\r\n", "250", srComplete, 16, true, true},
        {"LOGIN outside an AUTH line", "250-LOGIN\r\n250 X-AUTH LOGIN\r\n", "250", srComplete, 29, true, false},
        {"AUTH on the first line", "250 AUTH LOGIN\r\n", "250", srComplete, 16, true, true},
    };
    for (const TReplyCase& c : cases) {
        TSmtpReplyScan scan = ScanSmtpReply(c.Bytes, c.Expected);
        EXPECT_EQ(scan.State, c.State) << c.Label;
        // For incomplete and broken replies only the state is compared; their remaining columns
        // are fillers.
        if (c.State != srComplete) continue;
        EXPECT_EQ(scan.Length, c.Length) << c.Label;
        EXPECT_EQ(scan.CodeMatches, c.CodeMatches) << c.Label;
        EXPECT_EQ(scan.AuthLogin, c.AuthLogin) << c.Label;
    }
}

// The keyword must be the whole text of a line, apart from trailing blanks. "STARTTLSX" and
// "X-STARTTLS" therefore leave the flag false, while a final or single line counts like a
// continuation line.
TEST(ScanSmtpReply, StartTlsIsReadFromItsOwnLine) {
    struct {
        const char* Label;
        std::string Bytes;
        bool StartTls;
    } cases[] = {
        {"continuation line", "250-mx.example\r\n250-STARTTLS\r\n250 HELP\r\n", true},
        {"last line", "250-mx.example\r\n250 STARTTLS\r\n", true},
        {"lower case, blank after it", "250-mx\r\n250-starttls  \r\n250 OK\r\n", true},
        {"a one-line reply", "250 STARTTLS\r\n", true},
        {"not offered", "250-mx.example\r\n250-AUTH LOGIN\r\n250 HELP\r\n", false},
        {"a longer keyword", "250-mx\r\n250 STARTTLSX\r\n", false},
        {"inside another line", "250-mx says STARTTLS\r\n250 X-STARTTLS\r\n", false},
        {"an empty line text", "250-\r\n250 \r\n", false},
    };
    for (const auto& c : cases) {
        TSmtpReplyScan scan = ScanSmtpReply(c.Bytes, "250");
        // Stops the test at the first reply that is not complete, because the flag is only
        // examined for a reply read to its end.
        ASSERT_EQ(scan.State, srComplete) << c.Label;
        EXPECT_EQ(scan.StartTls, c.StartTls) << c.Label;
    }
}

// Tries every proper prefix, from no bytes up to all but the last LF. A cut right after a
// continuation line must also be incomplete, because only a line with a blank after the code ends
// the reply.
TEST(ScanSmtpReply, AReplySplitAnywhereReadsTheSameOnceWhole) {
    const std::string ehlo = "250-mx.example\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n";
    for (size_t cut = 0; cut < ehlo.size(); ++cut)
        EXPECT_EQ(ScanSmtpReply(ehlo.substr(0, cut), "250").State, srIncomplete) << cut;
    TSmtpReplyScan whole = ScanSmtpReply(ehlo, "250");
    EXPECT_EQ(whole.State, srComplete);
    EXPECT_TRUE(whole.AuthLogin);
}

TEST(ScanSmtpReply, AReplyPastTheCapIsBroken) {
    // Made of well-formed continuation lines, so only the total size can make it broken; without a
    // cap the scan would ask for more bytes forever.
    std::string endless;
    while (endless.size() <= SmtpReplyCap) endless += "250-padding padding padding padding\r\n";
    EXPECT_EQ(ScanSmtpReply(endless, "250").State, srBroken);
    // The cap must also hold when no line end ever arrives, first without a reply code and then
    // after a valid "250 " start.
    EXPECT_EQ(ScanSmtpReply(std::string(SmtpReplyCap + 1, 'x'), "250").State, srBroken);
    EXPECT_EQ(ScanSmtpReply("250 " + std::string(SmtpReplyCap, 'y'), "250").State, srBroken);
}

// Random and mutated replies: the reader never reads past what it was given,
// and a complete reply always ends with its line's CR LF.
TEST(ScanSmtpReply, RandomAndMutatedInputStaysInBounds) {
    // The fixed seed makes every run produce the same inputs, so a failing one can be reproduced.
    uint32_t seed = 12345;
    // A linear congruential generator on wrapping 32-bit arithmetic. The low eight bits are
    // dropped because they repeat with short periods, which the small remainders taken below would
    // expose.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    const std::string alphabet = "0123456789- \r\nAUTHLOGIN=";
    const std::string base = "250-mx\r\n250-AUTH LOGIN\r\n250 OK\r\n";
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        // Odd rounds damage a valid reply, which gets deep into the line parsing; even rounds
        // build up to 39 random characters from the same alphabet.
        if (round % 2) {
            input = base;
            for (int m = 0; m < 3; ++m) input[next() % input.size()] = alphabet[next() % alphabet.size()];
            // Cuts to between 0 and 32 bytes, the full size of the base, so it never grows the
            // string and sometimes keeps it whole.
            input.resize(next() % (input.size() + 1));
        } else {
            size_t n = next() % 40;
            for (size_t i = 0; i < n; ++i) input += alphabet[next() % alphabet.size()];
        }
        TSmtpReplyScan scan = ScanSmtpReply(input, "250");
        if (scan.State != srComplete) continue;
        // The order of the three checks matters: the first two stop the test before the last one
        // could compute a position outside the input.
        ASSERT_LE(scan.Length, input.size()) << input;
        // The shortest complete reply is a bare code with its line end, such as "250" CR LF, which
        // is 5 bytes.
        ASSERT_GE(scan.Length, 5u) << input;
        ASSERT_EQ(input.compare(scan.Length - 2, 2, "\r\n"), 0) << input;
    }
}

// The day has no leading zero while hour, minute and second have two digits, as in "5 Mar 2024
// 09:04:07 UT".
TEST(SmtpDateText, DayMonthYearAndTimeInUniversalTime) {
    struct {
        WORD Year, Month, Day, Hour, Minute, Second;
        const char* Text;
    } cases[] = {
        {2024, 3, 5, 9, 4, 7, "5 Mar 2024 09:04:07 UT"},
        {1999, 12, 31, 23, 59, 59, "31 Dec 1999 23:59:59 UT"},
        {2026, 1, 1, 0, 0, 0, "1 Jan 2026 00:00:00 UT"},
        {2030, 10, 15, 12, 30, 5, "15 Oct 2030 12:30:05 UT"},
    };
    for (const auto& c : cases) {
        SYSTEMTIME t{};
        t.wYear = c.Year;
        t.wMonth = c.Month;
        t.wDay = c.Day;
        t.wHour = c.Hour;
        t.wMinute = c.Minute;
        t.wSecond = c.Second;
        EXPECT_EQ(SmtpDateText(t), c.Text);
    }
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Goes through all twelve names, since wMonth counts from 1 and the name table from 0; a shift
    // by one would show here.
    for (WORD m = 1; m <= 12; ++m) {
        SYSTEMTIME t{};
        t.wYear = 2025;
        t.wMonth = m;
        t.wDay = 2;
        EXPECT_EQ(SmtpDateText(t), std::string("2 ") + months[m - 1] + " 2025 00:00:00 UT");
    }
}

TEST(EncodeSmtpSubject, EverythingButLettersAndDigitsIsEscaped) {
    // The byte F3 becomes "=F3" and a blank becomes "=20", so the result is plain ASCII whatever
    // the subject holds.
    EXPECT_EQ(EncodeSmtpSubject("Relat\xf3rio de erros do Nimbo3x (Orq)"),
              "=?ISO-8859-1?Q?Relat=F3rio=20de=20erros=20do=20Nimbo3x=20=28Orq=29?=");
    EXPECT_EQ(EncodeSmtpSubject(""), "=?ISO-8859-1?Q?" "?=");
    // Equals sign, underscore and question mark have a meaning of their own in this encoding.
    // Escaping CR and LF keeps a subject from starting a new header line.
    EXPECT_EQ(EncodeSmtpSubject("a=b_c?\r\n"), "=?ISO-8859-1?Q?a=3Db=5Fc=3F=0D=0A?=");
}

// SMTP ends a message at a line holding a single dot, so a dot at a line start is doubled. CR LF,
// a lone CR and a lone LF each count as one line end: "a", CR CR LF, "b" therefore gains an empty
// line.
TEST(SmtpTransparentText, LineEndsBecomeCrLfAndLeadingDotsAreDoubled) {
    struct {
        const char* Label;
        std::string Body;
        // Asks for a line end after the last line. It adds none when the body already ends with
        // one, and an empty body stays empty.
        bool FinalLineEnd;
        std::string Wire;
    } cases[] = {
        {"plain lines", "a\r\nb\r\n", true, "a\r\nb\r\n"},
        {"final line end added", "a\r\nb", true, "a\r\nb\r\n"},
        {"no final line end asked", "a\r\nb", false, "a\r\nb"},
        {"empty stays empty", "", true, ""},
        {"first line starts with a dot", ".start\r\n", true, "..start\r\n"},
        {"a dot line alone", "a\r\n.\r\nb\r\n", true, "a\r\n..\r\nb\r\n"},
        {"two dot lines in a row", "a\r\n.\r\n.\r\nb", true, "a\r\n..\r\n..\r\nb\r\n"},
        {"dot inside a line stays", "a.b\r\n x.\r\n", true, "a.b\r\n x.\r\n"},
        {"CR only", "a\rb\r.c", true, "a\r\nb\r\n..c\r\n"},
        {"LF only", "a\nb\n.\n", true, "a\r\nb\r\n..\r\n"},
        {"CR CR LF", "a\r\r\nb", false, "a\r\n\r\nb"},
        {"LF CR is two line ends", "a\n\rb", false, "a\r\n\r\nb"},
        {"only a dot", ".", true, "..\r\n"},
        {"ends with a line end already", "x\n", true, "x\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(SmtpTransparentText(c.Body, c.FinalLineEnd), c.Wire) << c.Label;
}

TEST(SmtpHeaderText, EveryRecipientIsBracketedOnItsOwn) {
    // Bare addresses get brackets, while an entry that already has them keeps its display name
    // unchanged.
    EXPECT_EQ(SmtpToHeaderValue("a@x.example,Suporte <b@y.example>,c@z.example"),
              "<a@x.example>, Suporte <b@y.example>, <c@z.example>");
    // The headers end after the subject line without the blank line, so that MIME headers can
    // still follow.
    EXPECT_EQ(SmtpHeaderText("5 Mar 2024 09:04:07 UT", "a@x.example,b@y.example", "rezEzudar <a@x.example>", "S 1"),
              "DATE: 5 Mar 2024 09:04:07 UT\r\n"
              "TO: <a@x.example>, <b@y.example>\r\n"
              "FROM: rezEzudar <a@x.example>\r\n"
              "SUBJECT: =?ISO-8859-1?Q?S=201?=\r\n");
}

TEST(MimeBoundary, HasTwentyEightCharactersWithBlanks) {
    std::string b = MimeBoundary;
    EXPECT_EQ(b.size(), 28u);
    EXPECT_NE(b.find(' '), std::string::npos);
    // Blanks inside the boundary are allowed only because the header quotes it, which the next
    // check confirms.
    EXPECT_NE(b.back(), ' ');  // a boundary may not end with a blank
    EXPECT_NE(SmtpMimeIntroText("x").find("boundary=\"" + b + "\"\r\n"), std::string::npos);
}

// What SmtpWriteMessage sends, collected; can be told to fail at a piece.
struct TTextSink : TSmtpSink {
    std::string Text;
    // The default matches no piece, because the count starts at 0, so every send succeeds.
    int FailAt = -1;
    int Pieces = 0;
    bool Send(const std::string& t) override {
        // Counts the failed call too: with FailAt 2 the third call returns false, Pieces is 3 and
        // Text holds the first two pieces.
        if (Pieces++ == FailAt) return false;
        Text += t;
        return true;
    }
};

class TempFiles : public ::testing::Test {
protected:
    std::string Dir;
    // Full paths of what Write created, kept for deletion in TearDown.
    std::vector<std::string> Files;
    void SetUp() override {
        char tmp[MAX_PATH];
        GetTempPathA(MAX_PATH, tmp);
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        Dir = std::string(tmp) + "orq-smtp-text-" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(Dir.c_str(), nullptr);
    }
    void TearDown() override {
        // The files must go first, since RemoveDirectoryA only removes an empty directory.
        for (const std::string& f : Files) DeleteFileA(f.c_str());
        RemoveDirectoryA(Dir.c_str());
    }
    // Creates or overwrites a file in the test directory and returns its full path. The handle is
    // closed before returning, because it shares nothing and would block the reader.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = Dir + name;
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        // Empty contents skip the write but still leave a file of zero length.
        if (!bytes.empty()) WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
        CloseHandle(h);
        Files.push_back(path);
        return path;
    }
};

TEST_F(TempFiles, PlainMessageIsHeadersBlankLineAndBody) {
    TTextSink sink;
    // A list holding only the separator names no attachment, so no MIME headers appear. The lone
    // dot in the body is doubled and the missing final line end is added.
    ASSERT_TRUE(SmtpWriteMessage(sink, "1 Jan 2026 00:00:00 UT", "a@x.example", "rezEzudar <a@x.example>", "S",
                                 "line 1\r\n.\r\nline 3", "|"));
    EXPECT_EQ(sink.Text,
              "DATE: 1 Jan 2026 00:00:00 UT\r\nTO: <a@x.example>\r\nFROM: rezEzudar <a@x.example>\r\n"
              "SUBJECT: =?ISO-8859-1?Q?S?=\r\n\r\nline 1\r\n..\r\nline 3\r\n");
}

TEST_F(TempFiles, AttachmentsAreBase64LinesOf76Characters) {
    std::string bytes;
    // 57 bytes fill one line of 76 base64 characters, so the 58th starts a second line: its value
    // is 399 mod 256, or 8F, which encodes as "jw==".
    for (int i = 0; i < 58; ++i) bytes += (char)(i * 7);
    std::string report = Write("bugreport.txt", bytes);
    // Both this empty file and the missing one in the list below are left out of the message
    // without failing it.
    std::string empty = Write("empty.bin", "");
    // The upper-case extension must still select image/png; the .txt file goes out as
    // application/octet-stream.
    std::string png = Write("Shot.PNG", "\x89PNG");
    TTextSink sink;
    ASSERT_TRUE(SmtpWriteMessage(sink, "d", "a@x.example", "a@x.example", "S", "body",
                                 report + "|" + empty + "|" + Dir + "missing.txt|" + png));
    const std::string b = MimeBoundary;
    std::string expected =
        "DATE: d\r\nTO: <a@x.example>\r\nFROM: <a@x.example>\r\nSUBJECT: =?ISO-8859-1?Q?S?=\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n\r\n"
        "--" + b + "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "body\r\n"
        "--" + b + "\r\nContent-Type: application/octet-stream; name=\"bugreport.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"bugreport.txt\"\r\n\r\n"
        "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJUFdeZWxzeoGI\r\n"
        "jw==\r\n"
        "--" + b + "\r\nContent-Type: image/png; name=\"Shot.PNG\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"Shot.PNG\"\r\n\r\n"
        "iVBORw==\r\n"
        "--" + b + "--\r\n";
    EXPECT_EQ(sink.Text, expected);
}

TEST_F(TempFiles, AFailedSendStopsTheMessage) {
    std::string big = Write("big.bin", std::string(5000, 'z'));
    // The message must consist of at least four pieces, or the later rounds would succeed and fail
    // the check.
    for (int failAt = 0; failAt < 4; ++failAt) {
        TTextSink sink;
        sink.FailAt = failAt;
        EXPECT_FALSE(SmtpWriteMessage(sink, "d", "a@x.example", "a@x.example", "S", "body", big)) << failAt;
        EXPECT_EQ(sink.Pieces, failAt + 1) << "nothing is sent after the failed piece";
    }
    TTextSink plain;
    // Makes the second piece fail for a message without attachments, which takes its own path
    // without MIME parts.
    plain.FailAt = 1;
    EXPECT_FALSE(SmtpWriteMessage(plain, "d", "a@x.example", "a@x.example", "S", "body", ""));
}

TEST_F(TempFiles, AFileThatCannotBeOpenedFailsTheMessage) {
    std::string locked = Write("locked.bin", "data");
    // Share mode 0 makes any further open of the file fail while this handle lives. Unlike a
    // missing file, which is skipped, an existing file that cannot be opened must fail the
    // message.
    HANDLE h = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    TTextSink sink;
    EXPECT_FALSE(SmtpWriteMessage(sink, "d", "a@x.example", "a@x.example", "S", "body", locked));
    // Must be closed before TearDown, which could not delete the file otherwise.
    CloseHandle(h);
    // The name must not have been sent, so the file has to be opened before its part header goes
    // out.
    EXPECT_EQ(sink.Text.find("locked.bin"), std::string::npos);
}

}  // namespace
