// The program as the guardian sees it from outside: its memory read with
// ReadProcessMemory, the loader's list of its modules (read from its process
// block, without its loader lock), each module's code ranges, exports and
// symbol table, and its threads suspended with their registers. A remote
// form of the process view of _brx.bpl: the same offsets, the same walker.
#pragma once
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "CodeMap.h"
#include "Walk.h"

namespace guardian {

struct TRemoteModule {
    uint32_t Base, End;
    std::string Name, Directory;   // code page 1252
    std::string Path;
    uint32_t CodeLo[8], CodeHi[8];
    int CodeCount;
    bool IsRtl;
    std::vector<char> MapTable;    // deciphered symbol table, or empty
    durOvivaVavez::TCodeMap Map;
    std::vector<std::pair<uint32_t, std::string>> Exports;  // (address, name), sorted by address
    uint64_t Version;              // 0: none
};

struct TRemoteThread {
    DWORD Id;
    HANDLE Handle;        // suspended by the guardian
    bool HaveContext;
    CONTEXT Context;
    uint32_t StackTop, StackLimit;
};

class TRemoteProcess {
public:
    explicit TRemoteProcess(HANDLE process) : process(process) {}
    HANDLE Process() const { return process; }
    // Copies count bytes at address; false when not all could be read.
    bool Read(uint32_t address, void* out, size_t count) const;
    template <class T> bool ReadValue(uint32_t address, T& value) const { return Read(address, &value, sizeof value); }
    // A zero-terminated text of the program, read to 64 KB at most (a longer
    // one is cut there and marked " [...]"); "" when its first page cannot
    // be read, cut where its memory ends.
    std::string ReadText(uint32_t address) const;

    // Reads the loader's list and every module's headers, exports and symbols.
    void LoadModules();
    const std::vector<TRemoteModule>& Modules() const { return modules; }
    const TRemoteModule* ModuleAt(uint32_t address) const;
    bool IsCode(uint32_t address) const;
    void CodeBounds(uint32_t& lo, uint32_t& hi) const;
    // Start of the routine around address (symbol table, else nearest export, else 64 KB below).
    bool Routine(uint32_t address, uint32_t& start, bool& exact) const;
    // Symbol of address: routine name and start, file and line (when known).
    bool Symbol(const TRemoteModule& m, uint32_t address, std::string& routine, uint32_t& start, std::string& file,
                uint32_t& line, uint32_t& lineStart) const;
    bool Export(const TRemoteModule& m, uint32_t address, std::string& name, uint32_t& start) const;

    // Suspends every thread of the program (pid) and reads its registers and stack range.
    void SuspendThreads(DWORD pid);
    void ResumeThreads();
    std::vector<TRemoteThread>& Threads() { return threads; }

    durOvivaVavez::TWalkSource WalkSource() const;

private:
    HANDLE process;
    std::vector<TRemoteModule> modules;
    std::vector<TRemoteThread> threads;
    void ReadModule(uint32_t base, uint32_t size, uint32_t entry);
    void ReadExports(TRemoteModule& m, const IMAGE_DATA_DIRECTORY& exportDirectory) const;
};

}  // namespace guardian
