// Bad input: garbage stacks, stack pointers outside any stack, unreadable
// memory, and modules whose symbol table is missing or damaged. The trace is
// shorter or less named, never a fault and never endless.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>

#include "durOvivaVavez.h"
#include "fixture.h"

namespace {

typedef int (*TEntry)(TChainState*, TChainEnd);

std::string Trace(const void* current, uint32_t sp, uint32_t top, uint32_t fp) {
    return durOvivaVavez::StackTrace(false, true, true, current, false, false, sp, top, nullptr, nullptr, nullptr, 0, fp);
}

TEST(StackRobustness, GarbageStacksGiveShortTracesWithoutFaults) {
    // A "stack" of random words, code addresses of this program and pointers
    // back into the block itself (a frame chain that loops).
    const uint32_t words = 16384;
    uint32_t* block = static_cast<uint32_t*>(VirtualAlloc(nullptr, words * 4, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(block, nullptr);
    uint32_t seed = 12345, code = reinterpret_cast<uint32_t>(&FpEntry);
    for (uint32_t i = 0; i < words; ++i) {
        seed = seed * 1103515245u + 12345u;
        switch (seed >> 29) {
            case 0: block[i] = code + (seed >> 8) % 0x2000; break;
            case 1: block[i] = reinterpret_cast<uint32_t>(block + (seed >> 8) % words); break;
            default: block[i] = seed;
        }
    }
    uint32_t lo = reinterpret_cast<uint32_t>(block), hi = lo + words * 4;
    // A stack page that is reserved only: unreadable.
    char* reserved = static_cast<char*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(reserved, nullptr);
    uint32_t r = reinterpret_cast<uint32_t>(reserved);
    struct {
        const char* Label;
        const void* Current;
        uint32_t Sp, Top, Fp;
    } cases[] = {
        {"garbage", reinterpret_cast<void*>(code), lo, hi, lo + 64},
        {"chain into itself", nullptr, lo, hi, lo},
        {"current address is garbage", reinterpret_cast<void*>(0x12345678), lo, hi, 0xFFFFFFF0},
        {"stack pointer in no stack", nullptr, 0x1000, 0x3000, 0x1000},
        {"top below the pointer", nullptr, hi, lo, lo},
        {"unreadable stack", nullptr, r, r + 0x10000, r + 16},
        {"whole address space", nullptr, 0x10000, 0x7FFF0000, 0},
        {"unaligned", reinterpret_cast<void*>(code), lo + 1, hi - 1, lo + 3},
    };
    for (auto& c : cases) {
        std::string trace = Trace(c.Current, c.Sp, c.Top, c.Fp);
        EXPECT_FALSE(trace.empty()) << c.Label;
        EXPECT_LE(std::count(trace.begin(), trace.end(), '\n'), 256) << c.Label;
    }
    // With nothing on the stack the trace says so.
    EXPECT_EQ(Trace(nullptr, 0x1000, 0x3000, 0), "- ???");
    VirtualFree(reserved, 0, MEM_RELEASE);
    VirtualFree(block, 0, MEM_RELEASE);
}

// A copy of the fixture package with its symbol resource damaged: the
// package is still traced, named by its exports only.
std::string FixtureCopy(const char* suffix, void (*damage)(std::string& bytes, size_t resource)) {
    char path[MAX_PATH];
    GetModuleFileNameA(GetModuleHandleA("stack_fixture_pkg.bpl"), path, sizeof path);
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string bytes(GetFileSize(f, nullptr), '\0');
    DWORD got = 0;
    ReadFile(f, &bytes[0], bytes.size(), &got, nullptr);
    CloseHandle(f);
    size_t resource = bytes.rfind("OCMZ");
    EXPECT_NE(resource, std::string::npos);
    if (resource == std::string::npos) return "";
    damage(bytes, resource);
    char dir[MAX_PATH], copy[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    wsprintfA(copy, "%sstack_fixture_%s_%lu.bpl", dir, suffix, GetCurrentProcessId());
    f = CreateFileA(copy, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(f, bytes.data(), bytes.size(), &got, nullptr);
    CloseHandle(f);
    return copy;
}

TEST(StackRobustness, DamagedSymbolTablesNameByExports) {
    HMODULE package = LoadLibraryA("stack_fixture_pkg.bpl");
    ASSERT_NE(package, nullptr);
    struct {
        const char* Label;
        void (*Damage)(std::string& bytes, size_t resource);
    } cases[] = {
        {"flipped", [](std::string& b, size_t r) { b[r + 200] ^= 0x5A; }},
        {"truncated", [](std::string& b, size_t r) { b[r + 4] = char(0xFF); b[r + 5] = char(0xFF); }},
        {"not a table", [](std::string& b, size_t r) { b[r] = 'X'; }},
    };
    for (auto& c : cases) {
        std::string copy = FixtureCopy(c.Label[0] == 'f' ? "flipped" : c.Label[0] == 't' ? "truncated" : "other", c.Damage);
        HMODULE m = LoadLibraryA(copy.c_str());
        ASSERT_NE(m, nullptr) << c.Label;
        void* entry = reinterpret_cast<void*>(GetProcAddress(m, "PkgEntry"));
        durOvivaVavez::TCodeLocation at;
        EXPECT_TRUE(durOvivaVavez::LookupCode(static_cast<char*>(entry) + 3, at)) << c.Label;
        EXPECT_FALSE(at.HasSymbols) << c.Label;
        EXPECT_EQ(at.Routine, "PkgEntry") << c.Label;
        EXPECT_EQ(at.RoutineStart, entry) << c.Label;
        EXPECT_EQ(at.Line, 0u) << c.Label;
        FreeLibrary(m);
        DeleteFileA(copy.c_str());
    }
    // The undamaged package has its lines (its own routine, not this
    // program's import stub of it).
    durOvivaVavez::TCodeLocation at;
    void* entry = reinterpret_cast<void*>(GetProcAddress(package, "PkgEntry"));
    ASSERT_TRUE(durOvivaVavez::LookupCode(static_cast<char*>(entry) + 3, at));
    EXPECT_TRUE(at.HasSymbols);
    EXPECT_EQ(at.Routine, "PkgEntry");
    EXPECT_EQ(at.SourceFile, "fixture_pkg.cpp");
    EXPECT_NE(at.Line, 0u);
    FreeLibrary(package);
}

// Names found in a module's table are kept between lookups; a module loaded
// where another was unloaded is named from its own table, at once.
TEST(StackRobustness, AModuleLoadedWhereAnotherWasIsNamedFromItsOwnTable) {
    const struct {
        const char* File;
        const char* Routine;
    } twins[] = {
        {"stack_twin_a.bpl", "TwinRoutineA(int)"},
        {"stack_twin_b.bpl", "TwinRoutineB(int)"},
        {"stack_twin_a.bpl", "TwinRoutineA(int)"},
    };
    void* place = nullptr;
    for (const auto& t : twins) {
        HMODULE m = LoadLibraryA(t.File);
        ASSERT_NE(m, nullptr) << t.File;
        auto routineOf = reinterpret_cast<void* (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "TwinRoutine")));
        ASSERT_NE(routineOf, nullptr) << t.File;
        void* routine = routineOf();
        if (!place) place = routine;
        // The case needs the twins at the same addresses (their preferred base is free).
        ASSERT_EQ(routine, place) << t.File;
        for (int round = 0; round < 2; ++round) {  // the second is answered from what the first kept
            durOvivaVavez::TCodeLocation at;
            ASSERT_TRUE(durOvivaVavez::LookupCode(static_cast<char*>(routine) + 1, at)) << t.File;
            EXPECT_TRUE(at.HasSymbols) << t.File;
            EXPECT_EQ(at.Module, t.File);
            EXPECT_EQ(at.Routine, t.Routine) << t.File << " round " << round;
            EXPECT_EQ(at.RoutineStart, routine) << t.File;
            EXPECT_EQ(at.SourceFile, "fixture_twin.cpp") << t.File;
        }
        FreeLibrary(m);
    }
}

uint32_t StackTopOf(uint32_t sp) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(sp), &mbi, sizeof mbi) != sizeof mbi) return 0;
    return uint32_t(mbi.BaseAddress) + mbi.RegionSize;
}

struct TChainRun {
    TEntry Entry;
    TChainState State;
};
DWORD WINAPI RunChain(void* p) {
    TChainRun* run = static_cast<TChainRun*>(p);
    run->Entry(&run->State, ceWait);
    return 0;
}

// What the tracer keeps of where the modules' code lies is made again when
// a module comes: a package loaded after a trace has its frames in the next.
TEST(StackRobustness, APackageLoadedAfterATraceIsTraced) {
    HMODULE package = LoadLibraryA("stack_fixture_pkg.bpl");  // what the copy is made of
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(Trace(nullptr, 0x1000, 0x3000, 0), "- ???");  // the tracer reads the modules
    std::string copy = FixtureCopy("intact", [](std::string&, size_t) {});
    ASSERT_FALSE(copy.empty());
    HMODULE m = LoadLibraryA(copy.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m, package);
    TChainRun run{reinterpret_cast<TEntry>(reinterpret_cast<void*>(GetProcAddress(m, "PkgEntry"))), {}};
    ASSERT_NE(run.Entry, nullptr);
    OpenChainState(run.State);
    HANDLE thread = CreateThread(nullptr, 0, RunChain, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(run.State.Ready, 10000), WAIT_OBJECT_0);
    Sleep(50);
    SuspendThread(thread);
    CONTEXT ctx = {};
    ctx.ContextFlags = CONTEXT_FULL;
    GetThreadContext(thread, &ctx);
    std::string trace = durOvivaVavez::StackTrace(false, false, false, reinterpret_cast<void*>(ctx.Eip), false, false,
                                                  ctx.Esp, StackTopOf(ctx.Esp), nullptr, nullptr, nullptr, 0, ctx.Ebp);
    ResumeThread(thread);
    ReleaseChain(run.State, thread);
    const char* name = strrchr(copy.c_str(), '\\') + 1;
    for (const char* routine : {"PkgLevel3", "PkgLevel2", "PkgLevel1", "PkgEntry"}) {
        size_t at = trace.find(routine);
        ASSERT_NE(at, std::string::npos) << routine << "\n" << trace;
        size_t start = trace.rfind('\n', at);
        std::string line = trace.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
        EXPECT_NE(line.find(name), std::string::npos) << routine << "\n" << trace;
    }
    FreeLibrary(m);
    FreeLibrary(package);
    DeleteFileA(copy.c_str());
}

TEST(StackRobustness, AddressesOutsideModulesAreNotNamed) {
    durOvivaVavez::TCodeLocation at;
    EXPECT_FALSE(durOvivaVavez::LookupCode(reinterpret_cast<void*>(0x10), at));
    EXPECT_FALSE(at.InModule);
    int local = 0;
    EXPECT_FALSE(durOvivaVavez::LookupCode(&local, at));
}

}  // namespace
