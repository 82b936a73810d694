/* lengths_zydis FILE: Zydis's verdict on each record of FILE, in the format
 * of lengths_ours.exe (see there); built for the host by test_zydis.py. */
#include <stdio.h>

#include <Zydis/Zydis.h>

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
        ZydisDecodedInstruction insn;
        if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, ZYAN_NULL, record + 1, available, &insn)))
            printf("1 %u %s\n", (unsigned)insn.length, ZydisMnemonicGetString(insn.mnemonic));
        else
            printf("0\n");
    }
    fclose(f);
    return 0;
}
