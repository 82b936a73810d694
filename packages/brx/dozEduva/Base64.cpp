// dozEduva: base64 of bytes (RFC 4648, "=" padding, no line breaks).
#include "dozEduva.h"

extern "C" {
// The unit holds no state; its entries exist for the unit table.
void dozEduva_Initialization() {}
// Nothing to release: Encode keeps its only static, the alphabet, as constant data.
void dozEduva_Finalization() {}
}

namespace dozEduva {

// Null bytes or a count below 1 give an empty string. The single byte 0x4D gives v = 0x4D0000, so
// indices 19 and 16, then padding: "TQ==".
std::string Encode(const void* bytes, int count) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    if (!bytes || count < 1) return out;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // Every started group of three takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    // Widening comes before the addition, so a count near the int limit cannot overflow.
    out.reserve((static_cast<size_t>(count) + 2) / 3 * 4);
    int i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const int rest = count - i;
    if (rest > 0) {
        // With one byte left, p[i + 1] would lie past the end, so it is read only when rest is 2.
        const uint32_t v = (uint32_t(p[i]) << 16) | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Encode(const std::string& text) { return Encode(text.data(), static_cast<int>(text.size())); }

}  // namespace dozEduva
