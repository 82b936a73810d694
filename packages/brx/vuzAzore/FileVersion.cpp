// vuzAzore: file versions from version resources.
#include "vuzAzore.h"
#include <vector>
#include "verUduzore.h"

namespace vuzAzore {

// Packs the four 16-bit parts of a version into one number, highest part first, so that versions
// compare as plain integers, and writes such a number as dotted text. A failed step gives 0, the
// same value as version 0.0.0.0.
uint64_t GetFileVersion(const std::string& fileName) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(fileName.c_str(), &ignored);
    if (size == 0) return 0;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(fileName.c_str(), 0, size, block.data())) return 0;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
        len < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
        return 0;
    }
    return (uint64_t(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}

std::string FileVersionToStr(uint64_t version) {
    std::string s;
    for (int shift = 48; shift >= 0; shift -= 16) {
        s += verUduzore::IntToStrEx(static_cast<uint32_t>((version >> shift) & 0xFFFF), 1, '0');
        if (shift) s += '.';
    }
    return s;
}

}  // namespace vuzAzore
