// verUduzore: lists of items separated by one character, in canonical form
// (items trimmed of codes 0..32, empty items dropped, bare separators).
#include "verUduzore.h"

namespace verUduzore {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Calls take(begin, end) for each non-empty trimmed item, in order, until it
// returns false.
template <typename Take>
void ForEachItem(const std::string& list, char separator, Take take) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string::npos) end = list.size();
        size_t b = start, e = end;
        while (b < e && IsBlank(list[b])) ++b;
        while (e > b && IsBlank(list[e - 1])) --e;
        if (b < e && !take(b, e)) return;
        start = end + 1;
    }
}

}  // namespace

void FormatSubStrs(std::string& list, char separator) {
    std::string out;
    ForEachItem(list, separator, [&](size_t b, size_t e) {
        if (!out.empty()) out += separator;
        out.append(list, b, e - b);
        return true;
    });
    list.swap(out);
}

int SubStrCount(const std::string& list, char separator) {
    int n = 0;
    ForEachItem(list, separator, [&](size_t, size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string SubStr(const std::string& list, int index, char separator) {
    std::string item;
    if (index < 1) return item;
    int n = 0;
    ForEachItem(list, separator, [&](size_t b, size_t e) {
        if (++n < index) return true;
        item.assign(list, b, e - b);
        return false;
    });
    return item;
}

}  // namespace verUduzore
