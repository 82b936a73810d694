/* lengths_zydis FILE: Zydis's verdict on each record of FILE (records as
 * for lengths_ours.exe); built for the host by test_zydis.py. One line per
 * record: "1 LENGTH NAME S" for a valid instruction, "0 0 - S" otherwise,
 * where S is 1 when the same bytes without their 66, F2 and F3 prefixes
 * decode (0 when they do not, or when there were none): it tells an
 * instruction refused for a prefix it forbids. */
#include <stdio.h>

#include <Zydis/Zydis.h>

static int IsLegacyPrefix(unsigned char b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xF0 || b == 0xF2 || b == 0xF3;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lengths_zydis FILE\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    ZydisDecoder decoder;
    if (ZYAN_FAILED(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32))) return 3;
    unsigned char record[16];
    while (fread(record, 1, sizeof record, f) == sizeof record) {
        const unsigned available = record[0] < 1 ? 1 : record[0] > 15 ? 15 : record[0];
        const unsigned char* code = record + 1;
        ZydisDecodedInstruction insn;
        if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, ZYAN_NULL, code, available, &insn)))
            printf("1 %u %s", (unsigned)insn.length, ZydisMnemonicGetString(insn.mnemonic));
        else
            printf("0 0 -");
        unsigned char stripped[15];
        unsigned n = 0, i = 0, dropped = 0;
        for (; i < available && IsLegacyPrefix(code[i]); ++i) {
            if (code[i] == 0x66 || code[i] == 0xF2 || code[i] == 0xF3) dropped = 1;
            else stripped[n++] = code[i];
        }
        for (; i < available; ++i) stripped[n++] = code[i];
        const int decodes = dropped && n &&
                            ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, ZYAN_NULL, stripped, n, &insn));
        printf(" %d\n", decodes);
    }
    fclose(f);
    return 0;
}
