// verUduzore: hexadecimal and decimal texts and readable sizes.
#include "verUduzore.h"

extern "C" {
// The unit holds no state; its entries exist for the unit table.
void verUduzore_Initialization() {}
void verUduzore_Finalization() {}
}

namespace verUduzore {
namespace {

// digits (least significant first, as produced) filled to minDigits and
// reversed behind prefix.
std::string Assemble(const char* prefix, char* digits, int count, int minDigits, char fill) {
    std::string out(prefix);
    for (int i = count; i < minDigits; ++i) out += fill;
    while (count > 0) out += digits[--count];
    return out;
}

std::string Hex(uint64_t value, int minDigits, char fill) {
    static const char hexDigits[] = "0123456789ABCDEF";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = hexDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    return Assemble("$", digits, n, minDigits, fill);
}

std::string Dec(uint64_t magnitude, bool negative, int minDigits, char fill) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return Assemble(negative ? "-" : "", digits, n, minDigits, fill);
}

// The magnitude of a signed value without overflowing at the most negative one.
uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

std::string IntToHexEx(uint32_t value, int minDigits, char fill) { return Hex(value, minDigits, fill); }
std::string IntToHexEx(uint64_t value, int minDigits, char fill) { return Hex(value, minDigits, fill); }
std::string IntToStrEx(int32_t value, int minDigits, char fill) {
    return Dec(Magnitude(value), value < 0, minDigits, fill);
}
std::string IntToStrEx(int64_t value, int minDigits, char fill) {
    return Dec(Magnitude(value), value < 0, minDigits, fill);
}
std::string IntToStrEx(uint32_t value, int minDigits, char fill) { return Dec(value, false, minDigits, fill); }
std::string IntToStrEx(uint64_t value, int minDigits, char fill) { return Dec(value, false, minDigits, fill); }

std::string SizeToStr(uint64_t bytes) {
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024) return Dec(bytes, false, 1, '0') + (bytes == 1 ? " byte" : " bytes");
    int k = 0;  // units[k] is 1024^(k+1) bytes
    while (k < 5 && (bytes >> (10 * (k + 1))) >= 1024) ++k;
    for (;;) {
        const int shift = 10 * (k + 1);
        const uint64_t whole = bytes >> shift;
        const uint64_t rest = bytes & ((uint64_t(1) << shift) - 1);
        // Tenths, rounded to nearest; rest * 10 stays below 2^64 since rest < 2^60.
        const uint64_t tenths = whole * 10 + ((rest * 10 + (uint64_t(1) << (shift - 1))) >> shift);
        if (tenths < 1000) {
            return Dec(tenths / 10, false, 1, '0') + "," + static_cast<char>('0' + tenths % 10) + " " + units[k];
        }
        const uint64_t rounded = whole + (rest >> (shift - 1));
        if (rounded < 1024 || k == 5) return Dec(rounded, false, 1, '0') + " " + units[k];
        ++k;  // 1023.5 units or more: shown as 1,0 of the next unit
    }
}

}  // namespace verUduzore
