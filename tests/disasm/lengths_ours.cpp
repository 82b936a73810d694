// lengths_ours FILE: the decoder's verdict on each record of FILE, for the
// random-bytes differential test against another decoder (test_zydis.py).
// A record is 16 bytes: how many bytes may be read (1 to 15), then 15 bytes.
// One line per record: "1 LENGTH TEXT" for a valid instruction (TEXT the
// mnemonic, then a space and the operands when there are any), "0" otherwise.
// The Zydis test reads only the lengths; the EVEX text test reads the text.
#include <stdio.h>

#include <string>

#include "X86Decoder.h"

using namespace dadAdoVuz::core;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lengths_ours FILE\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    unsigned char record[16];
    while (fread(record, 1, sizeof record, f) == sizeof record) {
        const unsigned available = record[0] < 1 ? 1 : record[0] > 15 ? 15 : record[0];
        TDecodedInstruction d;
        if (Decode(record + 1, available, 0x401000, d)) {
            std::string mnemonic, operands;
            FormatInstruction(d, record + 1, 0x401000, nullptr, mnemonic, operands);
            printf("1 %u %s%s%s\n", d.Length, mnemonic.c_str(), operands.empty() ? "" : " ", operands.c_str());
        }
        else
            printf("0\n");
    }
    fclose(f);
    fflush(stdout);
    return 0;
}
