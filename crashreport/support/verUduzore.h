// Unit verUduzore of package _brx.bpl: single-byte text and number helpers.
//
// Texts are std::string of code page 1252 bytes. Every routine here is a pure
// function of its arguments, never raises and accepts any argument values:
// empty texts, positions before the start or past the end, and "to" given as
// -1 (or 0xFFFFFFFF, the same 32 bits) for "up to the end".
//
// Positions of the Pos* routines are 1-based (0 = not found), except PosPChar,
// which works on raw buffers with 0-based offsets (-1 = not found). A "to"
// position is inclusive: an occurrence must lie wholly within [from, to].
#pragma once
#include <cstdint>
#include <string>

#include "BrxApi.h"

extern "C" {
BRX_API void verUduzore_Initialization();
BRX_API void verUduzore_Finalization();
}

namespace verUduzore {

// A set of single-byte characters (256 bits), passed by value.
struct TCharSet {
    uint32_t Bits[8] = {};
    constexpr TCharSet() = default;
    // The characters of a zero-terminated text.
    constexpr explicit TCharSet(const char* chars) {
        for (; *chars; ++chars) Add(static_cast<unsigned char>(*chars));
    }
    // The characters first..last inclusive, e.g. Range(0, 31) for control codes.
    static constexpr TCharSet Range(unsigned char first, unsigned char last) {
        TCharSet s;
        for (unsigned c = first; c <= last; ++c) s.Add(static_cast<unsigned char>(c));
        return s;
    }
    constexpr void Add(unsigned char c) { Bits[c >> 5] |= 1u << (c & 31); }
    constexpr bool Has(unsigned char c) const { return (Bits[c >> 5] >> (c & 31)) & 1u; }
};

// ---- Numbers ----------------------------------------------------------------

// "$" followed by the upper-case hexadecimal digits of value, at least
// minDigits of them (minDigits below 1 counts as 1), filled on the left with
// fill. IntToHexEx(0x1A4, 1, '0') = "$1A4"; (0x1A4, 6, '0') = "$0001A4". The
// form is the same in every module: it completes names of process-wide objects.
BRX_API std::string IntToHexEx(uint32_t value, int minDigits, char fill);
BRX_API std::string IntToHexEx(uint64_t value, int minDigits, char fill);

// Decimal digits of value, at least minDigits of them (below 1 counts as 1),
// filled on the left with fill; a negative value gets "-" before the filled
// digits: IntToStrEx(-5, 3, '0') = "-005". No digit grouping.
BRX_API std::string IntToStrEx(int32_t value, int minDigits, char fill);
BRX_API std::string IntToStrEx(int64_t value, int minDigits, char fill);
BRX_API std::string IntToStrEx(uint32_t value, int minDigits, char fill);
BRX_API std::string IntToStrEx(uint64_t value, int minDigits, char fill);

// Windows' DWORD and LONG are (unsigned) long: route them to the 32-bit forms
// so that calls with them are not ambiguous.
inline std::string IntToHexEx(unsigned long v, int d, char f) { return IntToHexEx(static_cast<uint32_t>(v), d, f); }
inline std::string IntToHexEx(long v, int d, char f) { return IntToHexEx(static_cast<uint32_t>(v), d, f); }
inline std::string IntToHexEx(int v, int d, char f) { return IntToHexEx(static_cast<uint32_t>(v), d, f); }
inline std::string IntToHexEx(long long v, int d, char f) { return IntToHexEx(static_cast<uint64_t>(v), d, f); }
inline std::string IntToStrEx(unsigned long v, int d, char f) { return IntToStrEx(static_cast<uint32_t>(v), d, f); }
inline std::string IntToStrEx(long v, int d, char f) { return IntToStrEx(static_cast<int32_t>(v), d, f); }

// A readable size for people who read Portuguese: "0 bytes", "1 byte",
// "1023 bytes", then binary units KB, MB, GB, TB, PB, EB (1 KB = 1024 bytes)
// with a decimal comma: one decimal below 100 units ("1,0 KB", "12,3 GB"),
// none from 100 on ("123 GB"). Rounded to nearest; a value that rounds up to
// 1024 units is shown in the next unit ("1,0 MB").
BRX_API std::string SizeToStr(uint64_t bytes);

// ---- Letter case (code page 1252) -----------------------------------------

// Upper case of code page 1252: a-z, the accented letters 0xE0-0xFE (except
// 0xF7, the division sign), and 0x9A, 0x9C, 0x9E, 0xFF (s caron, oe, z caron,
// y diaeresis). Sharp s (0xDF) and micro (0xB5) have no single-byte upper case
// and stay as they are.
BRX_API char UpChar(char c);
BRX_API std::string UpStr(const std::string& s);
// True when a and b have the same length and agree character by character
// under UpChar.
BRX_API bool IsTextEqual(const std::string& a, const std::string& b);

// ---- Searching --------------------------------------------------------------

// 1-based position of the first occurrence of sub in text that starts at or
// after from and ends at or before to (to < 0 or past the end: the end); 0
// when there is none or sub is empty. from below 1 counts as 1.
BRX_API int PosStr(const std::string& sub, const std::string& text, int from = 1, int to = -1);
// The same, ignoring letter case (UpChar).
BRX_API int PosText(const std::string& sub, const std::string& text, int from = 1, int to = -1);
// True when text begins with a non-empty sub, ignoring letter case (the same
// as PosText(sub, text) == 1).
BRX_API bool PosTextIs1(const std::string& sub, const std::string& text);
// 0-based offset of the first occurrence of sub[0..subLen) in buf[0..bufLen)
// that starts at or after offset from and ends at or before offset to (to < 0
// or past the end: the end); -1 when there is none, subLen < 1 or bufLen < 1.
// Null pointers count as empty buffers.
BRX_API int PosPChar(const char* sub, const char* buf, int subLen, int bufLen, bool ignoreCase, int from = 0,
                     int to = -1);
// 1-based position of the first character of set met while scanning text
// from position from to position to, both inclusive; from > to scans
// backwards. A negative from or to stands for the end of the text (so
// PosChars(set, s, -1, 1) scans the whole text backwards). Positions outside
// the text are brought to its ends; a forward scan starting past the end, or a
// backward one ending past it, finds nothing. 0 when none.
BRX_API int PosChars(const TCharSet& set, const std::string& text, int from, int to);

// ---- Editing ----------------------------------------------------------------

// The last count characters of text (all of it when count >= its length,
// "" when count < 1).
BRX_API std::string CopyR(const std::string& text, int count);
// Replaces every occurrence of oldText in text by newText (only the first when
// firstOnly), scanning left to right and never re-scanning inserted text.
// True when anything was replaced; an empty oldText replaces nothing.
BRX_API bool ReplaceStr(std::string& text, const std::string& oldText, const std::string& newText,
                        bool firstOnly = false);
// The same, finding oldText ignoring letter case.
BRX_API bool ReplaceText(std::string& text, const std::string& oldText, const std::string& newText,
                         bool firstOnly = false);
// Removes every character of set from text.
BRX_API void KillChars(std::string& text, const TCharSet& set);

// ---- Lists of items ----------------------------------------------------------
// A list is a text of items separated by a separator character. Its canonical
// form: every item trimmed of blanks and control characters (codes 0..32) at
// both ends, empty items dropped, items joined by the bare separator. So
// " a@x ; ;b@y;" with ';' becomes "a@x;b@y". SubStrCount and SubStr read any
// list through the same rule, so they agree with FormatSubStrs whether or not
// it was applied first.

// Brings list into canonical form.
BRX_API void FormatSubStrs(std::string& list, char separator);
// The number of items of the canonical form of list.
BRX_API int SubStrCount(const std::string& list, char separator);
// Item number index (counted from 1) of the canonical form; "" when index is
// out of range.
BRX_API std::string SubStr(const std::string& list, int index, char separator);

}  // namespace verUduzore
