// pe_decode FILE: decodes every executable section of a PE file linearly,
// instruction by instruction, and prints one line per instruction for the
// differential test against objdump:
//   "address length target mnemonic"   (hex address, decimal length, hex
//   relative target or "-", mnemonic without prefixes, "(bad)" if invalid)
// A section line "section NAME start end" precedes each section's lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "X86Decoder.h"

using namespace dadAdoVuz::core;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: pe_decode FILE\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + n);
    fclose(f);
    if (file.size() < sizeof(IMAGE_DOS_HEADER)) return 3;
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || (size_t)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS32) > file.size())
        return 3;
    const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(file.data() + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.Machine != IMAGE_FILE_MACHINE_I386) return 3;
    const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
        if (!(sec->Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        const size_t raw = sec->PointerToRawData;
        size_t size = sec->SizeOfRawData;
        if (sec->Misc.VirtualSize && sec->Misc.VirtualSize < size) size = sec->Misc.VirtualSize;
        if (raw > file.size()) continue;
        if (size > file.size() - raw) size = file.size() - raw;
        const uint32_t start = nt->OptionalHeader.ImageBase + sec->VirtualAddress;
        char name[9] = {};
        memcpy(name, sec->Name, 8);
        printf("section %s %x %x\n", name, (unsigned)start, (unsigned)(start + size));
        const uint8_t* code = file.data() + raw;
        std::string mnemonic, operands;
        for (size_t off = 0; off < size;) {
            TDecodedInstruction d;
            Decode(code + off, size - off, start + (uint32_t)off, d);
            FormatInstruction(d, code + off, start + (uint32_t)off, nullptr, mnemonic, operands);
            // The mnemonic proper: the last word (prefixes come first).
            const size_t space = mnemonic.rfind(' ');
            const char* m = mnemonic.c_str() + (space == std::string::npos ? 0 : space + 1);
            if (d.Relative)
                printf("%x %u %x %s\n", (unsigned)(start + off), d.Length, (unsigned)d.Target, m);
            else
                printf("%x %u - %s\n", (unsigned)(start + off), d.Length, m);
            off += d.Length;
        }
    }
    fflush(stdout);
    return 0;
}
