// Fuzzing helpers shared by the test programs: a small repeatable random
// source, and bytes placed so that they end exactly at an inaccessible page
// (a read past their end faults and fails the run).
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <vector>

struct TRandom {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Two pages: the first committed read-write, the second PAGE_NOACCESS.
class PageEdge {
public:
    PageEdge() {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_) VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
    }
    ~PageEdge() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    PageEdge(const PageEdge&) = delete;
    PageEdge& operator=(const PageEdge&) = delete;
    // n bytes that end exactly at the inaccessible page.
    uint8_t* Tail(size_t n) { return base_ + kPage - n; }
    // A copy of bytes that ends there.
    uint8_t* Place(const std::vector<uint8_t>& bytes) {
        uint8_t* p = Tail(bytes.size());
        if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
        return p;
    }
    bool ok() const { return base_ != nullptr; }
    static const size_t kPage = 4096;

private:
    uint8_t* base_;
};
