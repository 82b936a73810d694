// The symbol table reader over the tables the build writes: this program's
// own resource (made by scripts/gen_codemap.py) deciphers and names its
// routines; damaged tables are refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "CodeMap.h"
#include "fixture.h"

using namespace durOvivaVavez;

namespace {

// Gives "" when the program carries no such resource, which the callers' assertions catch. The
// bytes are copied because the resource memory belongs to the module, and the tests need a string
// they can damage.
std::string OwnResource() {
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC r = FindResourceA(self, "CODEMAP", "REZ");  // the loader's own search finds it too
    if (!r) return "";
    const char* p = static_cast<const char*>(LockResource(LoadResource(self, r)));
    return std::string(p, SizeofResource(self, r));
}

// Asks for the table's size first, so the buffer is allocated before deciphering. A size of 0 and
// a failed decipher both come back as "", the one sign of refusal the tests look for.
std::string Decipher(const std::string& resource) {
    size_t n = CodeMapTableSize(resource.data(), resource.size());
    std::string table(n, '\0');
    if (!n || !DecipherCodeMap(resource.data(), resource.size(), &table[0])) return "";
    return table;
}

TEST(CodeMap, OwnTableNamesOwnRoutines) {
    std::string table = Decipher(OwnResource());
    ASSERT_FALSE(table.empty());
    TCodeMap map;
    ASSERT_TRUE(map.Open(table.data(), table.size()));
    const uint32_t base = reinterpret_cast<uint32_t>(GetModuleHandleA(nullptr));
    // The map is searched by offset from the module's base, not by absolute address, so the base
    // is taken off first.
    const uint32_t entry = reinterpret_cast<uint32_t>(&FpEntry) - base;
    // Four bytes past the start, so the routine must be found by its range and not by an exact
    // match of its start.
    const TCodeMapRoutine* r = map.RoutineAt(entry + 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Start, entry);
    EXPECT_STREQ(map.Name(*r), "FpEntry(TChainState*, TChainEnd)");
    const TCodeMapLine* line = map.LineAt(entry + 4, r);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(map.FileName(*line), "fixture_fp.cpp");
    EXPECT_EQ(map.RoutineAt(0), nullptr);
    EXPECT_EQ(map.RoutineAt(0xFFFFFFFF), nullptr);
}

TEST(CodeMap, DamagedResourcesAreRefused) {
    const std::string good = OwnResource();
    // Keeps every offset below inside the resource, with the middle byte past the 16-byte header.
    ASSERT_GT(good.size(), 64u);
    struct {
        const char* Label;
        size_t At;      // byte to change (or the size to cut to)
        bool Cut;
    } cases[] = {
        {"magic", 0, false},       {"length", 5, false},  {"crc", 9, false},          {"key", 13, false},
        {"first byte", 16, false}, {"middle", good.size() / 2, false}, {"last byte", good.size() - 1, false},
        {"cut to the header", 16, true}, {"cut by one", good.size() - 1, true}, {"empty", 0, true},
    };
    for (auto& c : cases) {
        std::string bad = good;
        // The XOR flips one bit, so the byte differs whatever its value was.
        if (c.Cut) bad.resize(c.At); else bad[c.At] ^= 0x20;
        // A resource may carry padding past the table: a change there is harmless.
        if (!c.Cut && c.At >= 16 + CodeMapTableSize(good.data(), good.size())) continue;
        EXPECT_EQ(Decipher(bad), "") << c.Label;
    }
}

// Tables whose layout is wrong are refused even with a right checksum.
TEST(CodeMap, BadLayoutsAreRefused) {
    struct TTable {
        char Magic[4];
        uint32_t Version, SizeOfImage, Stamp, Routines, Lines, Files, Strings;
        TCodeMapRoutine R[2];
        TCodeMapLine L[2];
        uint32_t F[1];
        char S[8];
    };
    // Routines "a" and "b" are named by pool offsets 0 and 2, the file "f.c" by 4. The first
    // routine ends at 0x1010, exactly where the second starts, and this must be accepted.
    const TTable good = {{'O', 'C', 'M', 'P'}, 1, 0x10000, 0, 2, 2, 1, 8,
                         {{0x1000, 0x1010, 0}, {0x1010, 0x1020, 2}}, {{0x1000, 5}, {0x1008, 6}}, {4}, "a\0b\0f.c"};
    TCodeMap map;
    ASSERT_TRUE(map.Open(&good, sizeof good));
    EXPECT_EQ(TCodeMap::LineNumber(*map.LineAt(0x100C, map.RoutineAt(0x100C))), 6u);
    struct {
        const char* Label;
        void (*Spoil)(TTable&);
    } cases[] = {
        {"version", [](TTable& t) { t.Version = 2; }},
        {"overlapping routines", [](TTable& t) { t.R[1].Start = 0x100F; }},
        {"empty routine", [](TTable& t) { t.R[0].End = t.R[0].Start; }},
        {"unsorted lines", [](TTable& t) { t.L[1].Address = 0xFFF; }},
        {"file index out of range", [](TTable& t) { t.L[0].FileLine = 1 << 20 | 5; }},
        {"name out of the pool", [](TTable& t) { t.R[1].Name = 8; }},
        {"counts beyond the table", [](TTable& t) { t.Lines = 0x40000000; }},
        {"pool not terminated", [](TTable& t) { t.S[7] = 'x'; }},
    };
    for (auto& c : cases) {
        TTable bad = good;
        c.Spoil(bad);
        EXPECT_FALSE(map.Open(&bad, sizeof bad)) << c.Label;
        // The map held the good table before the first case, so a refused Open must also drop what
        // was open.
        EXPECT_EQ(map.RoutineCount, 0u) << c.Label;
    }
    EXPECT_FALSE(map.Open(&good, sizeof good - 1)) << "short";
}

}  // namespace
