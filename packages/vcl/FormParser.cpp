// The form description parser: text to a tree of blocks. Pure code, no
// raising: the first error ends the parse with its line and text.
#include <cctype>
#include <cstdio>
#include "FormReader.h"

using Classes::TFormBlock;
using Classes::TParseError;
using Classes::TPropValue;

namespace {

// Reads form text into a tree of blocks in one pass, looking one token ahead. The lexer holds the
// current token, and the parser's methods test it and advance past what they use, so a value or
// block starts on its own first token and ends on the one after it. A failure returns false
// through all callers, with the line and message set where it was noticed. The tree is filled
// along the way, so after a failure it holds whatever was read up to then.
enum TToken { tkEnd, tkIdent, tkInteger, tkString, tkSymbol, tkBinary, tkError };

// Holds the current token, which the next call of Next overwrites, so a caller copies what it
// needs before advancing. The text is bounded by end and needs no closing zero, hence the test
// against end before a character is read.
struct TLexer {
    const char* p;
    const char* end;
    int line = 1;
    TToken kind = tkEnd;
    std::string text;       // identifier, string value, symbol, binary bytes, or error text
    long long number = 0;
    // The line on which the current token starts, used in error messages. The line field can run
    // ahead of it, as in a binary value spread over several lines.
    int tokenLine = 1;

    TLexer(const char* t, size_t n) : p(t), end(t + n) {}

    // Zero bytes count as blanks, so zero padding after the text is not taken for a token. A
    // comment stops at its newline, which the next pass counts.
    void SkipBlanks() {
        while (p < end) {
            if (*p == '\n') { ++line; ++p; }
            else if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\0') ++p;
            else if (*p == '/' && p + 1 < end && p[1] == '/') { while (p < end && *p != '\n') ++p; }
            else break;
        }
    }
    static bool IdentStart(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
    static bool IdentChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

    bool Fail(const std::string& what) { kind = tkError; text = what; return false; }

    // A string: quoted pieces ('it''s') and character codes (#13), joined directly or by '+'.
    bool ReadString() {
        text.clear();
        // Each pass takes one piece: 'a'#13'b' needs three and gives three characters.
        for (;;) {
            if (p < end && *p == '\'') {
                ++p;
                for (;;) {
                    // A quoted piece cannot cross a line, so a missing quote is reported at once
                    // and does not swallow the lines below.
                    if (p >= end || *p == '\n') return Fail("unterminated string");
                    if (*p == '\'') {
                        if (p + 1 < end && p[1] == '\'') { text += '\''; p += 2; continue; }
                        ++p;
                        break;
                    }
                    text += *p++;
                }
            } else if (p < end && *p == '#') {
                ++p;
                int code = 0, digits = 0;
                // Reading stops after four digits, so code stays at or below 9999 and cannot
                // overflow before the test against 255.
                while (p < end && std::isdigit((unsigned char)*p)) { code = code * 10 + (*p++ - '0'); if (++digits > 3) break; }
                if (digits == 0 || code > 255) return Fail("bad character code after '#'");
                text += (char)code;
            } else {
                // The look past blanks for a '+' is a trial. Without one, both p and line go back,
                // or the newlines skipped here would be counted twice when Next skips them again.
                const char* save = p;
                int saveLine = line;
                SkipBlanks();
                if (p < end && *p == '+') {
                    ++p;
                    SkipBlanks();
                    if (p < end && (*p == '\'' || *p == '#')) continue;
                    return Fail("string expected after '+'");
                }
                p = save;
                line = saveLine;
                return true;
            }
        }
    }

    bool ReadBinary() {
        text.clear();
        ++p;
        // The high half of a byte waiting for its low half, or -1 when none waits. Blanks may
        // stand between any two digits: {4 1 42} gives the bytes 0x41 and 0x42.
        int nibble = -1;
        for (;;) {
            SkipBlanks();
            if (p >= end) return Fail("unterminated binary value");
            char c = *p++;
            if (c == '}') break;
            int v = std::isdigit((unsigned char)c) ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0) return Fail("bad hexadecimal digit in binary value");
            if (nibble < 0) nibble = v;
            else { text += (char)(nibble * 16 + v); nibble = -1; }
        }
        if (nibble >= 0) return Fail("odd number of hexadecimal digits in binary value");
        return true;
    }

    // False means an error only; the end of the text is an ordinary token and returns true.
    bool Next() {
        SkipBlanks();
        tokenLine = line;
        if (p >= end) { kind = tkEnd; text.clear(); return true; }
        char c = *p;
        if (IdentStart(c)) {
            // A dot belongs to the identifier only if a letter or underscore follows: Unit1.Form2
            // is one token, but in a.1 the identifier ends at a.
            const char* s = p;
            while (p < end && (IdentChar(*p) || (*p == '.' && p + 1 < end && IdentStart(p[1])))) ++p;
            kind = tkIdent;
            text.assign(s, p);
            return true;
        }
        if (std::isdigit((unsigned char)c) || (c == '-' && p + 1 < end && std::isdigit((unsigned char)p[1]))) {
            bool negative = c == '-';
            if (negative) ++p;
            long long v = 0;
            while (p < end && std::isdigit((unsigned char)*p)) {
                v = v * 10 + (*p++ - '0');
                // Tested after each digit, so v cannot overflow however long the number is.
                // 2147483648 passes here because it may turn out negative; the test after the sign
                // is applied refuses it as a positive number.
                if (v > 0x80000000LL) return Fail("number out of range");
            }
            // Refuses 12abc, which would otherwise be read as a number followed by an identifier.
            if (p < end && IdentChar(*p)) return Fail("bad number");
            if (negative) v = -v;
            if (v > 0x7FFFFFFFLL) return Fail("number out of range");
            kind = tkInteger;
            number = v;
            return true;
        }
        if (c == '\'' || c == '#') { kind = tkString; return ReadString(); }
        if (c == '{') { kind = tkBinary; return ReadBinary(); }
        if (c == '=' || c == ':' || c == '[' || c == ']' || c == ',') {
            kind = tkSymbol;
            text.assign(1, c);
            ++p;
            return true;
        }
        char b[64];
        std::snprintf(b, sizeof b, "unexpected character '%c'", c);
        return Fail(b);
    }
};

// Keywords are plain identifiers to the lexer, so a word is reserved only where the parser asks
// for it. A component could be named end, but a property could not.
bool Keyword(const TLexer& lx, const char* word) { return lx.kind == tkIdent && Classes::SameName(lx.text, word); }

struct TParser {
    TLexer lx;
    TParseError* error;
    TParser(const char* t, size_t n, TParseError* e) : lx(t, n), error(e) {}

    bool Fail(const std::string& what) {
        error->Line = lx.tokenLine;
        error->Message = what;
        return false;
    }
    // Turns a lexer error into a parse error, the lexer having left its message in text.
    bool Advance() { return lx.Next() || Fail(lx.text); }
    std::string Describe() const {
        switch (lx.kind) {
        case tkEnd: return "the end of the text";
        case tkIdent: return "'" + lx.text + "'";
        case tkInteger: return "a number";
        case tkString: return "a string";
        case tkBinary: return "a binary value";
        default: return "'" + lx.text + "'";
        }
    }

    bool Value(TPropValue& v) {
        v.Line = lx.tokenLine;
        switch (lx.kind) {
        // The lexer has already limited number to the range of a 32-bit int, so the cast loses
        // nothing.
        case tkInteger: v.Kind = Classes::vkInteger; v.Int = (int)lx.number; return Advance();
        case tkString: v.Kind = Classes::vkString; v.Text = lx.text; return Advance();
        case tkBinary: v.Kind = Classes::vkBinary; v.Text = lx.text; return Advance();
        case tkIdent: v.Kind = Classes::vkIdent; v.Text = lx.text; return Advance();
        case tkSymbol:
            if (lx.text == "[") {
                v.Kind = Classes::vkSet;
                if (!Advance()) return false;
                // The empty set [] is accepted here. After a comma the loop demands another
                // identifier, so [a,] fails.
                if (lx.kind == tkSymbol && lx.text == "]") return Advance();
                for (;;) {
                    if (lx.kind != tkIdent) return Fail("identifier expected in set, found " + Describe());
                    v.Items.push_back(lx.text);
                    if (!Advance()) return false;
                    if (lx.kind == tkSymbol && lx.text == "]") return Advance();
                    if (!(lx.kind == tkSymbol && lx.text == ",")) return Fail("',' or ']' expected in set, found " + Describe());
                    if (!Advance()) return false;
                }
            }
            break;
        default: break;
        }
        return Fail("value expected, found " + Describe());
    }

    // At "object" or "inherited": the block up to its "end".
    bool Block(TFormBlock& b) {
        b.Inherited = Keyword(lx, "inherited");
        b.Line = lx.tokenLine;
        if (!Advance()) return false;
        if (lx.kind != tkIdent) return Fail("component name expected, found " + Describe());
        b.Name = lx.text;
        if (!Advance()) return false;
        if (!(lx.kind == tkSymbol && lx.text == ":")) return Fail("':' expected after '" + b.Name + "', found " + Describe());
        if (!Advance()) return false;
        if (lx.kind != tkIdent) return Fail("class name expected, found " + Describe());
        b.ClassName = lx.text;
        if (!Advance()) return false;
        for (;;) {
            if (lx.kind == tkEnd) return Fail("'end' expected for '" + b.Name + "' (opened at line " + std::to_string(b.Line) + ")");
            if (Keyword(lx, "end")) return Advance();
            // Tested before the property name, since these words are identifiers too. Properties
            // and child blocks may come in any order, but they are kept in separate lists.
            if (Keyword(lx, "object") || Keyword(lx, "inherited")) {
                // The child is parsed in place. The recursion adds only to the child's own lists,
                // so the reference to it stays good.
                b.Children.emplace_back();
                if (!Block(b.Children.back())) return false;
                continue;
            }
            if (lx.kind != tkIdent) return Fail("property name expected, found " + Describe());
            TPropValue v;
            v.Name = lx.text;
            if (!Advance()) return false;
            if (!(lx.kind == tkSymbol && lx.text == "=")) return Fail("'=' expected after '" + v.Name + "', found " + Describe());
            if (!Advance()) return false;
            if (!Value(v)) return false;
            b.Properties.push_back(std::move(v));
        }
    }
};

}  // namespace

// The block should arrive empty, as properties and children are appended to it. The parser starts
// without a token, so one Advance must come before the first test. A single outermost block has to
// take up the whole text.
extern "C" bool Classes_ParseForm(const char* text, size_t length, TFormBlock* block, TParseError* error) {
    TParser ps(text, length, error);
    if (!ps.Advance()) return false;
    if (!(Keyword(ps.lx, "object") || Keyword(ps.lx, "inherited")))
        return ps.Fail("'object' or 'inherited' expected, found " + ps.Describe());
    if (!ps.Block(*block)) return false;
    if (ps.lx.kind != tkEnd) return ps.Fail("text after the final 'end': " + ps.Describe());
    return true;
}
