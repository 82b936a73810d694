// verUduzore: hexadecimal, decimal and size texts.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdint>
#include "verUduzore.h"

using namespace verUduzore;

// Pins the exact texts that the number formatters give for hexadecimal, decimal and byte-size
// values. Tables of rows cover zero, filling, signs and the limits of the 32-bit and 64-bit types,
// and each row's label names it when it fails. Hexadecimal results carry a '$' that does not count
// towards the minimum digits, while sizes use a decimal comma and move to the next unit when
// rounding reaches 1024.
struct HexCase { const char* label; uint64_t value; bool wide; int minDigits; char fill; const char* expected; };

TEST(IntToHexEx, Table) {
    const HexCase cases[] = {
        {"zero", 0, false, 1, '0', "$0"},
        {"min below one", 0xAB, false, 0, '0', "$AB"},
        {"negative min", 0xAB, false, -5, '0', "$AB"},
        {"process id", 0x1A4, false, 1, '0', "$1A4"},
        {"filled", 0x1A4, false, 8, '0', "$000001A4"},
        {"upper case", 0xabcdef, false, 1, '0', "$ABCDEF"},
        {"more digits than min", 0x12345, false, 2, '0', "$12345"},
        {"other fill", 0xF, false, 4, ' ', "$   F"},
        {"max 32", 0xFFFFFFFFu, false, 1, '0', "$FFFFFFFF"},
        {"max 64", UINT64_MAX, true, 1, '0', "$FFFFFFFFFFFFFFFF"},
        {"64 filled", 0x1, true, 16, '0', "$0000000000000001"},
        {"64 high", 0x123456789ABCull, true, 1, '0', "$123456789ABC"},
    };
    for (const HexCase& c : cases) {
        // The argument type selects the 64-bit or the 32-bit form, so narrow rows are cast down
        // first. Without the cast every row would test only the 64-bit one.
        const std::string got = c.wide ? IntToHexEx(c.value, c.minDigits, c.fill)
                                       : IntToHexEx(static_cast<uint32_t>(c.value), c.minDigits, c.fill);
        EXPECT_EQ(c.expected, got) << c.label;
    }
}

TEST(IntToHexEx, WindowsTypesAndSignedValues) {
    // DWORD and LONG are long types on Windows, distinct from uint32_t and int32_t, so these calls
    // also show that the overloads accept them without ambiguity.
    DWORD pid = 0x10;
    EXPECT_EQ("$10", IntToHexEx(pid, 1, '0'));
    // A negative int shows its 32-bit two's complement pattern: eight F digits, not sixteen.
    EXPECT_EQ("$FFFFFFFF", IntToHexEx(-1, 1, '0'));
    LONG l = -2;
    EXPECT_EQ("$FFFFFFFE", IntToHexEx(l, 1, '0'));
    // The suffix of process-wide object names: the same text as wsprintf gives
    // behind the marker, so that every module forms the same names.
    char buf[16];
    // The buffer has room for '$', up to eight digits and the terminating zero.
    wsprintfA(buf, "$%X", GetCurrentProcessId());
    EXPECT_EQ(buf, IntToHexEx(GetCurrentProcessId(), 1, '0'));
}

// The text is formatted while the table is built, because the rows pass different integer types
// and one value field would force them all into a single overload.
struct DecCase { const char* label; std::string got; const char* expected; };

TEST(IntToStrEx, Table) {
    // The minimum counts digits without the sign: -5 with a minimum of 3 gives "-005", four
    // characters. The smallest int32 and int64 values are included because their magnitudes do not
    // fit the same signed type.
    const DecCase cases[] = {
        {"zero", IntToStrEx(0, 1, '0'), "0"},
        {"min zero", IntToStrEx(0, 0, '0'), "0"},
        {"filled", IntToStrEx(7, 3, '0'), "007"},
        {"year", IntToStrEx(2026, 4, '0'), "2026"},
        {"no grouping", IntToStrEx(1234567, 1, '0'), "1234567"},
        {"wider than min", IntToStrEx(12345, 2, '0'), "12345"},
        {"negative filled", IntToStrEx(-5, 3, '0'), "-005"},
        {"int32 min", IntToStrEx(INT32_MIN, 1, '0'), "-2147483648"},
        {"int32 max", IntToStrEx(INT32_MAX, 1, '0'), "2147483647"},
        {"uint32 max", IntToStrEx(UINT32_MAX, 1, '0'), "4294967295"},
        {"DWORD", IntToStrEx(static_cast<DWORD>(3000000000u), 1, '0'), "3000000000"},
        {"int64 min", IntToStrEx(INT64_MIN, 1, '0'), "-9223372036854775808"},
        {"int64 filled", IntToStrEx(int64_t(42), 5, '0'), "00042"},
        {"uint64 max", IntToStrEx(UINT64_MAX, 1, '0'), "18446744073709551615"},
        {"space fill", IntToStrEx(9, 3, ' '), "  9"},
    };
    for (const DecCase& c : cases) EXPECT_EQ(c.expected, c.got) << c.label;
}

TEST(SizeToStr, Table) {
    // These are powers of 1024, and EB is 2 to the 60th. UINT64_MAX is one byte short of 16 EB and
    // so rounds to "16,0 EB".
    const uint64_t KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB, EB = TB * KB * KB;
    // One decimal is shown while the rounded value is below 100, none from there on. 99 KB + 972
    // bytes is 99.949 KB and stays at "99,9 KB". In the GB row, + 1 makes up for the fraction lost
    // in the integer division.
    struct { uint64_t bytes; const char* expected; } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1,0 KB"},
        {1536, "1,5 KB"},
        {1024 + 51, "1,0 KB"},   // 1.0498 rounds down
        {1024 + 52, "1,1 KB"},   // 1.0508 rounds up
        {99 * KB + 972, "99,9 KB"},
        {99 * KB + 1000, "100 KB"},  // 99.98 rounds to 100,0: shown without decimal
        {123 * KB, "123 KB"},
        {1023 * KB + 511, "1023 KB"},
        {1023 * KB + 512, "1,0 MB"},  // rounds to 1024 KB: next unit
        {12 * GB + 3 * GB / 10 + 1, "12,3 GB"},
        {5 * TB / 2, "2,5 TB"},
        {UINT64_MAX, "16,0 EB"},
        {EB, "1,0 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, SizeToStr(c.bytes)) << c.bytes;
}
