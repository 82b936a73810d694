// verUduzore: letter case of code page 1252, searching and editing texts.
#include "verUduzore.h"

namespace verUduzore {

// Case-blind comparing and searching fold both sides byte by byte through UpChar, so no locale is
// consulted and lengths stay the same. PosStr and PosText reach the scan in PosPChar through Pos,
// which turns 1-based positions into 0-based offsets and back; Replace calls PosPChar directly and
// works through the text from left to right. PosChars and KillChars test single bytes against a
// set instead. Nothing is kept between calls.
char UpChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 32);
    switch (u) {
        case 0x9A: return '\x8A';  // s caron
        case 0x9C: return '\x8C';  // oe
        case 0x9E: return '\x8E';  // z caron
        case 0xFF: return '\x9F';  // y diaeresis
        default: return c;
    }
}

std::string UpStr(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = UpChar(c);
    return out;
}

bool IsTextEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpChar(a[i]) != UpChar(b[i])) return false;
    }
    return true;
}

// Tries each start offset from the left and returns the first match, 0-based, or -1. The parameter
// to is the last byte a match may cover, not its last start: with subLen 3 and to 9 the last start
// tried is 7.
int PosPChar(const char* sub, const char* buf, int subLen, int bufLen, bool ignoreCase, int from, int to) {
    if (!sub || !buf || subLen < 1 || bufLen < 1) return -1;
    if (from < 0) from = 0;
    if (to < 0 || to >= bufLen) to = bufLen - 1;
    // Last offset at which an occurrence still ends at or before to; 64-bit so
    // that a huge from cannot wrap.
    const int64_t last = int64_t(to) - subLen + 1;
    for (int64_t i = from; i <= last; ++i) {
        int j = 0;
        if (ignoreCase) {
            while (j < subLen && UpChar(buf[i + j]) == UpChar(sub[j])) ++j;
        } else {
            while (j < subLen && buf[i + j] == sub[j]) ++j;
        }
        if (j == subLen) return static_cast<int>(i);
    }
    return -1;
}

namespace {
int Pos(const std::string& sub, const std::string& text, int from, int to, bool ignoreCase) {
    // 1-based inclusive [from, to] is 0-based [from - 1, to - 1]; to < 0 stays "the end".
    if (to == 0) return 0;  // an empty range, not "the end"
    if (from < 1) from = 1;
    const int found = PosPChar(sub.data(), text.data(), static_cast<int>(sub.size()),
                               static_cast<int>(text.size()), ignoreCase, from - 1, to < 0 ? -1 : to - 1);
    // Offset 0 becomes position 1, and -1 (not found) becomes 0.
    return found + 1;
}
}  // namespace

int PosStr(const std::string& sub, const std::string& text, int from, int to) {
    return Pos(sub, text, from, to, false);
}

int PosText(const std::string& sub, const std::string& text, int from, int to) {
    return Pos(sub, text, from, to, true);
}

bool PosTextIs1(const std::string& sub, const std::string& text) {
    return !sub.empty() && sub.size() <= text.size() && IsTextEqual(sub, text.substr(0, sub.size()));
}

// The order of the bounds sets the direction, once negative ones have become the text's length:
// for "a,b,c" and a comma, from 1 to -1 gives 2, from -1 to 1 runs backwards and gives 4.
int PosChars(const TCharSet& set, const std::string& text, int from, int to) {
    const int len = static_cast<int>(text.size());
    if (len == 0) return 0;
    if (from < 0) from = len;
    if (to < 0) to = len;
    if (from <= to) {
        if (from < 1) from = 1;
        if (to > len) to = len;
        for (int i = from; i <= to; ++i) {
            if (set.Has(static_cast<unsigned char>(text[i - 1]))) return i;
        }
    } else {
        if (from > len) from = len;
        if (to < 1) to = 1;
        for (int i = from; i >= to; --i) {
            if (set.Has(static_cast<unsigned char>(text[i - 1]))) return i;
        }
    }
    return 0;
}

std::string CopyR(const std::string& text, int count) {
    if (count < 1) return std::string();
    if (static_cast<size_t>(count) >= text.size()) return text;
    return text.substr(text.size() - count);
}

namespace {
// Builds the result in out and leaves text unchanged until the end, so the offsets found stay
// valid; without a match text is not touched.
bool Replace(std::string& text, const std::string& oldText, const std::string& newText, bool firstOnly,
             bool ignoreCase) {
    if (oldText.empty()) return false;
    std::string out;
    size_t done = 0;  // text[0, done) has been handled
    bool any = false;
    for (;;) {
        const int at = PosPChar(oldText.data(), text.data(), static_cast<int>(oldText.size()),
                                static_cast<int>(text.size()), ignoreCase, static_cast<int>(done), -1);
        if (at < 0) break;
        out.append(text, done, at - done);
        out += newText;
        // The search goes on behind the replaced part of the old text, so inserted text is never
        // searched: "a" to "aa" turns "aba" into "aabaa" and ends.
        done = at + oldText.size();
        any = true;
        if (firstOnly) break;
    }
    if (any) {
        out.append(text, done, std::string::npos);
        text.swap(out);
    }
    return any;
}
}  // namespace

bool ReplaceStr(std::string& text, const std::string& oldText, const std::string& newText, bool firstOnly) {
    return Replace(text, oldText, newText, firstOnly, false);
}

bool ReplaceText(std::string& text, const std::string& oldText, const std::string& newText, bool firstOnly) {
    return Replace(text, oldText, newText, firstOnly, true);
}

void KillChars(std::string& text, const TCharSet& set) {
    size_t kept = 0;
    for (char c : text) {
        // kept never runs ahead of the reading position, so compacting in place overwrites only
        // bytes already read.
        if (!set.Has(static_cast<unsigned char>(c))) text[kept++] = c;
    }
    text.resize(kept);
}

}  // namespace verUduzore
